// Child processes on every platform: a running one is ended through its handle and reaped once.
#include "platform/process.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include "test_child.h"

TEST(Spawn, ARunningChildIsKilledThroughItsHandleAndReapedOnce) {
  auto [child, error] = platform::spawn(test_child_options());
  ASSERT_TRUE(child) << error;
  EXPECT_GT(child->id(), 0);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  ASSERT_TRUE(child->kill());
  auto waited = child->wait();
  EXPECT_TRUE(waited.ok) << waited.error;
#ifdef _WIN32
  EXPECT_EQ(waited.exit_code, 1);  // the code a killed process ends with
#else
  EXPECT_EQ(waited.signal, SIGKILL);
#endif
  // Reaped: there is nothing left to wait for or kill.
  EXPECT_FALSE(child->wait().ok);
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ok);
  EXPECT_FALSE(child->kill());
}

TEST(Spawn, AChildThatEndedIsReapedOnce) {
  auto [child, error] = platform::spawn(test_child_options(false));
  ASSERT_TRUE(child) << error;
  auto waited = child->wait();
  EXPECT_TRUE(waited.ok) << waited.error;
  EXPECT_EQ(waited.exit_code, 0);
  EXPECT_FALSE(child->wait().ok);
  EXPECT_FALSE(child->kill());
}
