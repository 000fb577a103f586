// The toast sinks' notification thread: what it opens on its own thread, its bounded queue, and an
// outcome callback that throws.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/toast_thread.h"

namespace {

using namespace std::chrono_literals;

// The worker builds its sender with the factory on its own thread. The first send blocks on
// `released`, so later pushes wait in a queue of capacity 2.
TEST(ToastThread, SendsInOrderOnItsOwnThreadAndRefusesWhatTheQueueHasNoRoomFor) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> sent;
  std::thread::id opened_on, sent_on;
  std::promise<void> first_taken;
  // Never destroyed: its thread runs to the end of the process.
  auto* thread = new platform::ToastThread("toast-test", 2, [&] {
    opened_on = std::this_thread::get_id();
    return [&](const std::string& app_id, const std::string& heading, const std::string& body) {
      bool first;
      {
        std::lock_guard lock(mutex);
        first = sent.empty();
        sent.push_back(app_id + "|" + heading + "|" + body);
        sent_on = std::this_thread::get_id();
      }
      // Only the first send blocks, so the test knows exactly what is queued when it pushes the
      // rest.
      if (first) {
        first_taken.set_value();
        released.wait();
      }
      return heading == "bad" ? std::optional<std::string>("refused") : std::nullopt;
    };
  });
  std::vector<std::promise<std::optional<std::string>>> outcomes(5);
  auto push = [&](int i, const char* heading) {
    thread->push("app", heading, std::to_string(i), [&outcomes, i](std::optional<std::string> error) {
      outcomes[i].set_value(std::move(error));
    }, nullptr);
  };
  // A push before start is kept until the thread runs.
  push(0, "a");  // waits for the thread
  thread->start();
  // A second start is expected to change nothing: each toast is still sent once and in order.
  thread->start();
  first_taken.get_future().wait();  // the thread holds toast 0 in its send
  push(1, "bad");
  push(2, "c");
  // Toast 0 has already left the queue, so 1 and 2 fill its two places and 3 has no room.
  push(3, "d");  // two are waiting already
  auto refused = outcomes[3].get_future();
  // The refusal's callback has already run, within push itself.
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(refused.get(), "too many notifications waiting to be sent");
  release.set_value();
  EXPECT_EQ(outcomes[0].get_future().get(), std::nullopt);
  EXPECT_EQ(outcomes[1].get_future().get(), "refused");
  EXPECT_EQ(outcomes[2].get_future().get(), std::nullopt);
  std::lock_guard lock(mutex);
  // Sends follow push order, and the refused toast is never sent.
  EXPECT_EQ(sent, (std::vector<std::string>{"app|a|0", "app|bad|1", "app|c|2"}));
  EXPECT_NE(opened_on, std::this_thread::get_id());
  EXPECT_EQ(sent_on, opened_on);
}

// An exception thrown by an outcome callback reaches that push's panic handler as an
// exception_ptr. The next toast is still sent and answered.
TEST(ToastThread, AnOutcomeThatThrowsGoesToThePanicHandlerAndTheThreadGoesOn) {
  auto* thread = new platform::ToastThread("toast-test", 4, [] {
    return [](const std::string&, const std::string&, const std::string&) { return std::optional<std::string>(); };
  });
  thread->start();
  std::promise<std::string> panic;
  thread->push("app", "h", "b", [](std::optional<std::string>) { throw std::runtime_error("outcome broke"); },
               [&panic](std::exception_ptr error) {
                 try {
                   std::rethrow_exception(error);
                 } catch (const std::exception& e) {
                   panic.set_value(e.what());
                 }
               });
  std::promise<bool> next;
  // nullptr gives this push no panic handler.
  thread->push("app", "h", "b", [&next](std::optional<std::string> error) { next.set_value(!error); }, nullptr);
  EXPECT_EQ(panic.get_future().get(), "outcome broke");
  EXPECT_TRUE(next.get_future().get());
}

}  // namespace
