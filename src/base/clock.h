// The one clock of the service and the sleeps of its plain threads. Tests replace both so that
// presence windows, throttles and back-offs are checked without waiting.
#pragma once

#include <cstdint>
#include <functional>

// Wall-clock Unix time in whole milliseconds, truncated; 0 while the clock stands before 1970.
uint64_t get_now_ms();

// Blocks the calling plain thread for `ms` milliseconds (not for runtime tasks: they use timers).
void sleep_ms(uint64_t ms);

// Test hooks: an empty function restores the real clock / sleep.
void set_clock_for_tests(std::function<uint64_t()> now_ms);
void set_sleep_for_tests(std::function<void(uint64_t)> sleep);
