// A preloaded library for the tests: sleeps of 10 s or more (the watchdog's waits before its first
// cycle and before each probe) last a tenth as long, so a test sees the watchdog's probes within
// seconds. Shorter sleeps, and the probes' own time-outs (socket options), are left as they are.
#include <dlfcn.h>
#include <time.h>

namespace {

constexpr time_t kLongSeconds = 10;
constexpr long kFactor = 10;

timespec shortened(const timespec& asked) {
  if (asked.tv_sec < kLongSeconds) return asked;
  const long long ns = (static_cast<long long>(asked.tv_sec) * 1'000'000'000 + asked.tv_nsec) / kFactor;
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

extern "C" int nanosleep(const timespec* asked, timespec* left) {
  using Next = int (*)(const timespec*, timespec*);
  static const auto next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "nanosleep"));
  if (!asked) return next(asked, left);
  const timespec wait = shortened(*asked);
  return next(&wait, left);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* asked, timespec* left) {
  using Next = int (*)(clockid_t, int, const timespec*, timespec*);
  static const auto next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "clock_nanosleep"));
  if (!asked || (flags & TIMER_ABSTIME)) return next(clock, flags, asked, left);
  const timespec wait = shortened(*asked);
  return next(clock, flags, &wait, left);
}
