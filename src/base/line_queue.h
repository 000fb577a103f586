// LineQueue: a connection's outgoing lines, between any number of senders and its writer.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

// A connection's outgoing queue: encoded envelopes (without their line feed) waiting for the
// connection's writer. At most 64 lines, and at most kByteCapacity bytes of them, but for a line
// longer than that, which is taken when the queue is empty and then waits alone; any number of
// senders on any threads, one receiver. Lines leave in the order they were queued.
//
// Nothing here waits: a sender that finds the queue full, and the receiver that finds it empty,
// leave a handler that is called once that may have changed (`when_room`, `when_line`). The
// handler runs through its associated executor (bind one with asio::bind_executor), and keeps
// that executor's loop running while it waits.
class LineQueue {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kByteCapacity = 4 * 1024 * 1024;

  enum class PushError { Closed, Full };
  enum class Take { Line, Empty, Finished };

  // Queues the line at once, or says why not (a closed queue is reported before a full one). The
  // line is moved from only when it was queued.
  std::optional<PushError> try_push(std::string&& line);

  // The oldest line into `line`; Empty when there is none yet, Finished once the queue is closed
  // and empty.
  Take try_pop(std::string& line);

  // Calls `handler()` once the queue has room for a line of `bytes` or is closed (at once, through
  // its executor, when it already has or is).
  template <class Handler>
  void when_room(std::size_t bytes, Handler&& handler) {
    wait(push_waiters_, std::forward<Handler>(handler), [this, bytes] { return fits(bytes) || closed_; });
  }
  template <class Handler>
  void when_room(Handler&& handler) {
    when_room(0, std::forward<Handler>(handler));
  }
  // Calls `handler()` once the queue holds a line or is closed.
  template <class Handler>
  void when_line(Handler&& handler) {
    wait(pop_waiters_, std::forward<Handler>(handler), [this] { return count_ > 0 || closed_; });
  }

  // No further lines are taken; lines already queued are still handed out.
  void close();

  // The receiver has stopped: closes the queue and drops whatever it still holds.
  void shut_down();

  std::size_t size() const;
  std::size_t bytes() const;  // of the lines it holds

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;  // posts the handler to its executor
  };
  template <class Handler>
  struct WaiterFor;
  using WaiterList = std::vector<std::unique_ptr<Waiter>>;

  template <class Handler, class Ready>
  void wait(WaiterList& list, Handler&& handler, Ready ready);
  static void wake_all(WaiterList& waiters);

  // Whether a line of `bytes` would be taken now. Called with the lock held.
  bool fits(std::size_t bytes) const {
    return count_ == 0 || (count_ < kCapacity && bytes_ + bytes <= kByteCapacity);
  }
  // The lines, oldest first, in a ring that grows with use (an idle connection's queue holds
  // next to nothing). Called with the lock held.
  void put(std::string&& line);
  std::string take();

  mutable std::mutex mutex_;
  std::unique_ptr<std::string[]> ring_;
  std::size_t ring_size_ = 0;  // 0, then a power of two up to kCapacity
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  WaiterList pop_waiters_;
  WaiterList push_waiters_;
};

template <class Handler>
struct LineQueue::WaiterFor final : LineQueue::Waiter {
  explicit WaiterFor(Handler h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
  void wake() override { asio::post(work, std::move(handler)); }
  Handler handler;
  // Keeps the executor's context running while the handler waits here.
  decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                        asio::execution::outstanding_work.tracked)) work;
};

template <class Handler, class Ready>
void LineQueue::wait(WaiterList& list, Handler&& handler, Ready ready) {
  auto waiter = std::make_unique<WaiterFor<std::decay_t<Handler>>>(std::forward<Handler>(handler));
  {
    std::lock_guard lock(mutex_);
    if (!ready()) {
      list.push_back(std::move(waiter));
      return;
    }
  }
  waiter->wake();
}
