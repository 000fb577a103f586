// get_now_ms and sleep_ms, each replaceable by the tests.
#include "clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The hooks are copied out under the mutex and called outside it, so a hook may itself log or
// read the clock; without a hook neither function takes a lock (write_log calls get_now_ms).
std::mutex hooks_mutex;
std::atomic<bool> clock_hooked{false};
std::atomic<bool> sleep_hooked{false};
std::function<uint64_t()> clock_hook;
std::function<void(uint64_t)> sleep_hook;

}  // namespace

uint64_t get_now_ms() {
  if (clock_hooked.load(std::memory_order_acquire)) {
    std::function<uint64_t()> hook;
    {
      std::lock_guard lock(hooks_mutex);
      hook = clock_hook;
    }
    if (hook) return hook();
  }
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void sleep_ms(uint64_t ms) {
  if (sleep_hooked.load(std::memory_order_acquire)) {
    std::function<void(uint64_t)> hook;
    {
      std::lock_guard lock(hooks_mutex);
      hook = sleep_hook;
    }
    if (hook) return hook(ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void set_clock_for_tests(std::function<uint64_t()> now_ms) {
  std::lock_guard lock(hooks_mutex);
  clock_hook = std::move(now_ms);
  clock_hooked.store(static_cast<bool>(clock_hook), std::memory_order_release);
}

void set_sleep_for_tests(std::function<void(uint64_t)> sleep) {
  std::lock_guard lock(hooks_mutex);
  sleep_hook = std::move(sleep);
  sleep_hooked.store(static_cast<bool>(sleep_hook), std::memory_order_release);
}
