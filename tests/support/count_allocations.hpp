// Counts the heap allocations of a process, for the programs that show a path allocates nothing.
// Include it in exactly one file of a program and define `dalvane::test::on_allocation()` there;
// it runs for every allocation. glibc's own functions do the work. In sanitizer builds the
// sanitizer owns malloc (a replacement would bypass it and run before its shadow memory exists),
// so its allocation hook calls on_allocation instead.
#pragma once

#include <cerrno>
#include <cstddef>

namespace dalvane::test {
void on_allocation() noexcept;
}  // namespace dalvane::test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*,
                                                                           std::size_t),
                                                         void (*on_free)(const volatile void*));
namespace dalvane::test::detail {
inline void on_malloc(const volatile void*, std::size_t) { on_allocation(); }
inline void on_free(const volatile void*) {}
[[maybe_unused]] inline const int g_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace dalvane::test::detail
#else
extern "C" {
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void* __libc_memalign(std::size_t, std::size_t) noexcept;

void* malloc(std::size_t n) noexcept {
  dalvane::test::on_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) noexcept {
  dalvane::test::on_allocation();
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) noexcept {
  dalvane::test::on_allocation();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) noexcept {
  dalvane::test::on_allocation();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
  dalvane::test::on_allocation();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
  dalvane::test::on_allocation();
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : ENOMEM;
}
}
#endif
