// The service's runtime: its worker loops, and the timer wait of its tasks.
#include "core/runtime.h"

#include <chrono>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/fatal.h"

struct Runtime::Loop {
  // One thread runs this loop: the hint lets it skip the locking that several runners need.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;

  void run() {
    // A handler that throws (tasks catch their own failures) is logged; the loop goes on.
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        log_panic(std::current_exception());
      }
    }
  }
};

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = 1;
  loops_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) loop->thread = std::thread([l = loop.get()] { l->run(); });
}

Runtime::~Runtime() {
  stop();
  join();
}

asio::io_context::executor_type Runtime::executor() {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->io.get_executor();
}

void Runtime::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
}

void Runtime::join() {
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
}

asio::awaitable<void> sleep_on_timer(uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}
