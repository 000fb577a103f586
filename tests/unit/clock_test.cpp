// The clock and sleep replacements of the tests.
#include "base/clock.h"

#include <gtest/gtest.h>

TEST(Clock, HooksReplaceAndRestore) {
  set_clock_for_tests([] { return uint64_t{42}; });
  EXPECT_EQ(get_now_ms(), 42u);
  uint64_t slept = 0;
  set_sleep_for_tests([&](uint64_t ms) { slept += ms; });
  sleep_ms(60'000);
  EXPECT_EQ(slept, 60'000u);
  set_clock_for_tests({});
  set_sleep_for_tests({});
  EXPECT_GT(get_now_ms(), 1'600'000'000'000u);
}
