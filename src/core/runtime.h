// The service's runtime: a pool of worker threads, each running an event loop of its own.
//
// A task started on an executor handed out here stays on that loop and its thread for its whole
// life, so the tasks of one loop never race with each other and a hand-off between them (a
// connection's reader waking its writer) costs no thread wake-up. Work may still be posted to any
// loop from any thread. Executors are handed out round-robin over the loops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

class Runtime {
 public:
  // Starts `threads` worker threads (at least one), each running its own loop until stop().
  explicit Runtime(std::size_t threads);
  ~Runtime();  // stop() and join()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the next loop in turn (it converts to asio::any_io_executor).
  asio::io_context::executor_type executor();
  std::size_t size() const { return loops_.size(); }

  // Ends every loop (tasks still waiting are dropped) and waits for the threads.
  void stop();
  void join();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// One wait of a runtime task for the given milliseconds. Tasks that wait take one, so that tests
// can give a wait of their own; the service gives sleep_on_timer.
using TaskSleep = std::function<asio::awaitable<void>(uint64_t ms)>;
// A steady timer on the task's own executor.
asio::awaitable<void> sleep_on_timer(uint64_t ms);
