// A preloaded library for the tests: it records every change of the environment a program makes
// (setenv, putenv, unsetenv, clearenv), each as one line "{call} {name} threads={n}" with the
// number of threads the process had at that moment, in the file that OMBRIX_ENV_PROBE_LOG names,
// and then hands the call on to the C library. A change made while other threads run races with
// their reads of the environment.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int thread_count() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nThreads:");
  return at ? std::atoi(at + 9) : -1;
}

void record(const char* call, const char* name) {
  const char* path = std::getenv("OMBRIX_ENV_PROBE_LOG");
  if (!path) return;
  std::string line = std::string(call) + " " + (name ? name : "") + " threads=" + std::to_string(thread_count()) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

template <class F>
F next(const char* symbol) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) noexcept {
  record("setenv", name);
  static auto real = next<int (*)(const char*, const char*, int)>("setenv");
  return real(name, value, overwrite);
}

int unsetenv(const char* name) noexcept {
  record("unsetenv", name);
  static auto real = next<int (*)(const char*)>("unsetenv");
  return real(name);
}

int putenv(char* entry) noexcept {
  std::string name(entry, std::strcspn(entry, "="));
  record("putenv", name.c_str());
  static auto real = next<int (*)(char*)>("putenv");
  return real(entry);
}

int clearenv() noexcept {
  record("clearenv", nullptr);
  static auto real = next<int (*)()>("clearenv");
  return real();
}
}
