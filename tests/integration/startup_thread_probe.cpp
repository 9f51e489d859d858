// The node itself, its own entry point compiled in unchanged, with one thread creation made to fail
// the way the kernel fails it (EAGAIN): `startup_thread_probe watcher` fails the first thread the
// main thread starts, the termination handler's signal watcher. The probe's pthread_create stands
// before the C library's for the whole process, the C++ library's std::thread included.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

enum class Fail { nothing, watcher };
Fail g_fail = Fail::nothing;
std::atomic<int> g_main_thread_creations{0};

// Reads the mode before main: the node's entry point takes no arguments.
__attribute__((constructor)) void read_mode(int argc, char** argv, char**) {
  if (argc < 2) return;
  if (std::strcmp(argv[1], "watcher") == 0) g_fail = Fail::watcher;
}

bool fail_this_one() {
  if (::gettid() != ::getpid()) return false;
  const int n = ++g_main_thread_creations;
  return n == 1 && g_fail == Fail::watcher;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (fail_this_one()) return EAGAIN;
  return real(thread, attr, start, arg);
}

#include "src/node/main.cpp"
