// The one result type of the project: a value or an error. std::expected is C++23; tl::expected
// (Debian's libexpected-dev) has the same interface and builds with GCC 9.
#pragma once

#include <tl/expected.hpp>

namespace dalvane {

template <class T, class E>
using Expected = tl::expected<T, E>;
using tl::unexpected;

}  // namespace dalvane
