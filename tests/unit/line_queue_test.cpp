// The outgoing line queue: never-waiting pushes, waits for room and lines, close and shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "base/line_queue.h"

using namespace std::chrono_literals;

namespace {

// Runs `body` as a coroutine on a strand of `pool` and returns a future of its end.
template <class F>
std::future<void> spawn(asio::thread_pool& pool, F body) {
  // The promise is held through a shared_ptr so the completion lambda, which co_spawn keeps after
  // this call returns, and the returned future share one state; an exception escaping the
  // coroutine reaches the test through get().
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // Each call makes a new strand, so coroutines from separate calls are not serialized against
  // each other and can run at the same time on different pool threads.
  asio::co_spawn(asio::make_strand(pool.get_executor()), std::move(body), [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  return fut;
}

// The queue's waits as a coroutine sees them: push waits for room (for a line of `bytes`), pop for
// a line.
asio::awaitable<void> wait_for(LineQueue& q, bool room, std::size_t bytes = 0) {
  // async_initiate turns the handler-taking when_room and when_line into something a coroutine can
  // await: the handler it supplies resumes this coroutine when the queue calls it.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&q, room, bytes](auto handler) {
        // bytes only matters for a room wait; a wait for a line ignores it.
        if (room)
          q.when_room(bytes, std::move(handler));
        else
          q.when_line(std::move(handler));
      },
      asio::use_awaitable);
}

// Ends with false only on Closed; Full leads to a wait for room and another try, so a full queue
// never ends the loop by itself.
asio::awaitable<bool> push(LineQueue& q, std::string line) {
  for (;;) {
    // A refused line stays with its caller (checked in the first test), so line is still whole for
    // the retry and for line.size() below.
    auto error = q.try_push(std::move(line));
    if (!error) co_return true;
    if (*error == LineQueue::PushError::Closed) co_return false;
    // The wait names how many bytes this line needs; once woken, the loop calls try_push again
    // rather than taking the push as done.
    co_await wait_for(q, true, line.size());
  }
}

// Empty leads to a wait and a retry; Finished leads to nullopt, which ends the consumers' loops
// below.
asio::awaitable<std::optional<std::string>> pop(LineQueue& q) {
  for (;;) {
    std::string line;
    switch (q.try_pop(line)) {
      case LineQueue::Take::Line:
        co_return line;
      case LineQueue::Take::Finished:
        co_return std::nullopt;
      case LineQueue::Take::Empty:
        co_await wait_for(q, false);
    }
  }
}

}  // namespace

TEST(LineQueue, TryPushNeverWaitsAndReportsClosedBeforeFull) {
  LineQueue q;
  // An empty result means the line was queued; kCapacity short lines fill the queue by count,
  // which the next lines show to be 64.
  for (std::size_t i = 0; i < LineQueue::kCapacity; ++i) EXPECT_FALSE(q.try_push("l" + std::to_string(i)));
  EXPECT_EQ(q.try_push("over"), LineQueue::PushError::Full);
  EXPECT_EQ(q.size(), 64u);
  std::string kept = "kept";
  EXPECT_EQ(q.try_push(std::move(kept)), LineQueue::PushError::Full);
  EXPECT_EQ(kept, "kept");  // a line that was not queued stays with its sender
  q.close();
  EXPECT_EQ(q.try_push("late"), LineQueue::PushError::Closed);  // full and closed: closed wins
}

TEST(LineQueue, BytesBoundTheQueueButALongerLineGoesAlone) {
  constexpr std::size_t kMiB = 1 << 20;
  static_assert(LineQueue::kByteCapacity == 4 * kMiB);
  LineQueue q;
  // 3 MiB plus 1 MiB reaches kByteCapacity exactly and is still accepted; after that even the one
  // byte of "c" is over it.
  EXPECT_FALSE(q.try_push(std::string(3 * kMiB, 'a')));
  EXPECT_FALSE(q.try_push(std::string(kMiB, 'b')));  // exactly at the cap
  EXPECT_EQ(q.try_push("c"), LineQueue::PushError::Full);
  EXPECT_EQ(q.bytes(), 4 * kMiB);

  asio::io_context loop;
  bool room = false;
  // The handler is bound to loop, so it runs only inside poll() or run() on this thread, and the
  // test can see whether the queue has called it yet.
  q.when_room(2 * kMiB, asio::bind_executor(loop, [&room] { room = true; }));
  // poll() runs only handlers that are already ready: with 4 MiB queued, 2 MiB more would make 6
  // MiB, so no room yet.
  loop.poll();
  EXPECT_FALSE(room);
  std::string line;
  // Popping the 3 MiB line leaves 1 MiB; 1 + 2 = 3 MiB fits, so the wait is completed and run()
  // calls the handler.
  ASSERT_EQ(q.try_pop(line), LineQueue::Take::Line);  // 1 MiB left: room for 2 MiB more
  loop.run();
  EXPECT_TRUE(room);

  EXPECT_EQ(q.try_push(std::string(6 * kMiB, 'd')), LineQueue::PushError::Full);  // too long to join
  ASSERT_EQ(q.try_pop(line), LineQueue::Take::Line);
  EXPECT_EQ(q.bytes(), 0u);
  // On an empty queue a line over kByteCapacity is taken alone; while it is queued, even one more
  // byte is refused.
  EXPECT_FALSE(q.try_push(std::string(6 * kMiB, 'd')));  // alone, past the cap
  EXPECT_EQ(q.try_push("e"), LineQueue::PushError::Full);
  ASSERT_EQ(q.try_pop(line), LineQueue::Take::Line);
  EXPECT_EQ(line.size(), 6 * kMiB);
  EXPECT_FALSE(q.try_push("e"));
}

TEST(LineQueue, WaitingPusherGetsRoomFromPopperInOrder) {
  asio::thread_pool pool(2);
  auto q = std::make_shared<LineQueue>();
  std::atomic<std::size_t> max_seen{0};
  auto producer = spawn(pool, [q]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(co_await push(*q, std::to_string(i)));
    q->close();
  });
  std::vector<std::string> got;
  auto consumer = spawn(pool, [q, &got, &max_seen]() -> asio::awaitable<void> {
    // The producer fills the queue and then waits for room.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Waits up to 1000 × 5 ms for the queue to fill, so the producer has met Full and is waiting
    // for room before any pop.
    for (int i = 0; i < 1000 && q->size() < LineQueue::kCapacity; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    for (;;) {
      std::size_t n = q->size();
      // The size is sampled before each pop; the check below shows it reached kCapacity and never
      // went past it.
      if (n > max_seen) max_seen = n;
      auto line = co_await pop(*q);
      if (!line) break;
      got.push_back(*line);
    }
  });
  // Bounded waits turn a missed wake-up into a failure instead of a hang; get() then rethrows
  // whatever a coroutine threw.
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  producer.get();
  consumer.get();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(max_seen.load(), LineQueue::kCapacity);
  pool.join();
}

TEST(LineQueue, WaitingPopperWakesForLinesFromOtherThreadsThenDrainsAfterClose) {
  asio::thread_pool pool(2);
  auto q = std::make_shared<LineQueue>();
  std::vector<std::string> got;
  auto consumer = spawn(pool, [q, &got]() -> asio::awaitable<void> {
    while (auto line = co_await pop(*q)) got.push_back(*line);
  });
  std::thread sender([q] {
    for (int i = 0; i < 50; ++i) {
      while (q->try_push(std::to_string(i))) std::this_thread::yield();
      // The pauses let the queue run empty, so the consumer waits in when_line and has to be woken
      // from this other thread.
      if (i % 10 == 0) std::this_thread::sleep_for(2ms);
    }
    q->close();  // lines still queued are handed out before the end
  });
  sender.join();
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  consumer.get();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
  pool.join();
}

TEST(LineQueue, ShutDownDropsLinesAndFailsWaitingPusher) {
  asio::thread_pool pool(2);
  auto q = std::make_shared<LineQueue>();
  for (std::size_t i = 0; i < LineQueue::kCapacity; ++i) ASSERT_FALSE(q->try_push("x"));
  std::promise<bool> pushed;
  // pushed receives push()'s result, which shows whether the line went in or the queue was closed.
  auto pusher = spawn(pool, [q, &pushed]() -> asio::awaitable<void> { pushed.set_value(co_await push(*q, "y")); });
  // Gives the pusher time to meet Full and start waiting for room.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(pusher.wait_for(0ms), std::future_status::timeout);  // still waiting for room
  // shut_down wakes the waiting pusher; its retry meets Closed, so push() returns false, and the
  // queued lines are dropped.
  q->shut_down();
  ASSERT_EQ(pusher.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pushed.get_future().get());
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(q->try_push("z"), LineQueue::PushError::Closed);
  pool.join();
}
