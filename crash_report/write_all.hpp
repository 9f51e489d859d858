// Writing a whole text to a descriptor without stdio: usable while failing, from any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace crash_report {

// False when the descriptor stops taking data.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace crash_report
