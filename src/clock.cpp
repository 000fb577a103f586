/*
 * Supplies wall-clock milliseconds and sleeping, each of which a test hook can replace; both hooks
 * are guarded by one mutex. get_now_ms calls the clock hook while still holding the lock, so that
 * hook must not call back into these functions. sleep_ms copies its hook out before calling it, so
 * a sleeping hook never holds up the clock or the setters.
 */
#include "clock.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::mutex hooks_mutex;
std::function<uint64_t()> clock_hook;
std::function<void(uint64_t)> sleep_hook;

}  // namespace

uint64_t get_now_ms() {
  {
    std::lock_guard lock(hooks_mutex);
    if (clock_hook) return clock_hook();
  }
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before the epoch gives 0 rather than a negative count cast to a huge
  // unsigned value.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void sleep_ms(uint64_t ms) {
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard lock(hooks_mutex);
    hook = sleep_hook;
  }
  if (hook) return hook(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void set_clock_for_tests(std::function<uint64_t()> now_ms) {
  std::lock_guard lock(hooks_mutex);
  clock_hook = std::move(now_ms);
}

void set_sleep_for_tests(std::function<void(uint64_t)> sleep) {
  std::lock_guard lock(hooks_mutex);
  sleep_hook = std::move(sleep);
}
