// Local TCP service on 127.0.0.1:17374: listener, connections and the plugin channel.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "envelope.h"
#include "platform/resources.h"
#include "runtime.h"
#include "state.h"

inline constexpr const char* kServiceAddress = "127.0.0.1:17374";
inline constexpr const char* kServiceHost = "127.0.0.1";
inline constexpr unsigned short kServicePort = 17374;

// A connection's outgoing queue: encoded envelopes (without their line feed) waiting for the
// connection's writer. At most 64 lines; any number of senders on any threads, one receiver.
// Lines leave in the order they were queued.
//
// Nothing here waits: a sender that finds the queue full, and the receiver that finds it empty,
// leave a handler that is called once that may have changed (`when_room`, `when_line`). The
// handler runs through its associated executor (bind one with asio::bind_executor), and keeps
// that executor's loop running while it waits.
class LineQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  enum class PushError { Closed, Full };
  enum class Take { Line, Empty, Finished };

  // Queues the line at once, or says why not (a closed queue is reported before a full one). The
  // line is moved from only when it was queued.
  std::optional<PushError> try_push(std::string&& line);

  // The oldest line into `line`; Empty when there is none yet, Finished once the queue is closed
  // and empty.
  Take try_pop(std::string& line);

  // Calls `handler()` once the queue has room or is closed (at once, through its executor, when it
  // already has or is).
  template <class Handler>
  void when_room(Handler&& handler) {
    wait(push_waiters_, std::forward<Handler>(handler), [this] { return count_ < kCapacity || closed_; });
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

  // The lines, oldest first, in a ring that grows with use (an idle connection's queue holds
  // next to nothing). Called with the lock held.
  void put(std::string&& line);
  std::string take();

  mutable std::mutex mutex_;
  std::unique_ptr<std::string[]> ring_;
  std::size_t ring_size_ = 0;  // 0, then a power of two up to kCapacity
  std::size_t head_ = 0;
  std::size_t count_ = 0;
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

// Lines of a byte stream, read through a buffer of 8,192 bytes: the bytes up to each line feed
// (it and one carriage return before it removed) and, at the end of the stream, whatever follows
// the last line feed. A line that fits the buffer is handed out where it lies; a longer one is
// gathered apart, and one longer than kMaxLineBytes is refused. Memory: the buffer, plus for a
// long line at most kMaxLineBytes and one read, given back once that line has been handed out.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

class LineBuffer {
 public:
  static constexpr std::size_t kReadSize = 8192;
  enum class Next { Line, NeedBytes, TooLong };

  // The next whole line (valid until the next call on this buffer), NeedBytes when a read must
  // come first, or TooLong (for good) once the current line has passed the cap.
  Next next(std::string_view& line);
  // At the end of the stream, after next() asked for bytes: the unfinished last line, if any
  // bytes are left (NeedBytes when none are).
  Next last(std::string_view& line);

  // Bytes held apart for a long line (unfinished, or handed out and not yet released).
  std::size_t held() const { return long_.size(); }

  // Where the next read goes (at most kReadSize bytes), and how many it brought.
  std::span<char> space();
  void commit(std::size_t n);

 private:
  void settle();
  void gather(const char* bytes, std::size_t n);

  std::size_t head_ = 0;     // buf_[head_, tail_) is not handed out yet
  std::size_t tail_ = 0;
  std::size_t scanned_ = 0;  // bytes after head_ known to hold no line feed
  std::vector<char> long_;   // the start of a line that outgrew buf_
  bool long_done_ = false;   // long_ holds a whole line, line feed found
  bool long_given_ = false;  // long_ was handed out: released at the next call
  bool too_long_ = false;
  std::array<char, kReadSize> buf_;  // last, so short lines touch only its first page
};

// One budget for the long lines that all connections are gathering at a time. A connection's share
// is what its line buffer holds apart (an 8 KiB read buffer is not counted). When a change takes
// the total past the limit, the share holding the most is taken off the count and told, once, to
// end (`over_budget`, called outside the budget's lock, on the thread that made the change); it
// counts for nothing from then on. Shares may be changed on any thread.
class InputBudget {
 public:
  explicit InputBudget(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  std::size_t total() const;

  class Share {
   public:
    // `over_budget` gets the bytes the share held when it was taken off the count.
    Share(InputBudget& budget, std::function<void(std::size_t)> over_budget);
    ~Share();  // gives back what it holds
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // The share now holds `bytes`.
    void hold(std::size_t bytes);
    bool taken_off() const;

   private:
    friend class InputBudget;
    InputBudget& budget_;
    std::function<void(std::size_t)> over_budget_;
    std::size_t bytes_ = 0;  // under the budget's lock
    bool taken_off_ = false;
  };

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::vector<Share*> holding_;  // the shares that hold any bytes
};

// Far above what real peers ever have in flight (a bridge's frames are 1 MiB at most).
inline constexpr std::size_t kInputBudgetBytes = 64 * 1024 * 1024;

// Where and how the listener binds, how it pauses on a passing accept failure, where it puts its
// connections and what it does when it must end the process. The service uses the defaults; tests
// bind elsewhere and keep their process.
struct ListenerOptions {
  asio::ip::tcp::endpoint endpoint{asio::ip::make_address_v4(kServiceHost), kServicePort};
  std::string address_text = kServiceAddress;
  int bind_retries = 30;
  std::chrono::milliseconds retry_interval{1000};
  std::chrono::milliseconds accept_pause{100};
  // Bytes of unfinished long lines across all connections (see InputBudget).
  std::size_t input_budget = kInputBudgetBytes;
  // Descriptors the accept loop leaves free for the rest of the process: it pauses rather than
  // take them (see platform::descriptor_room).
  std::size_t descriptor_reserve = platform::kDescriptorReserve;
  // The loop for the next connection; empty: the listener's own, which must then be an
  // io_context's. Each loop must be run by one thread (a connection's reader and writer share
  // it without a strand).
  std::function<asio::io_context::executor_type()> connection_executor;
  std::function<void(int)> exit;  // empty: platform::exit_process
};

// The listener task itself: binds (with the respawn retries), then accepts for ever, starting a
// connection task for each peer. Returns only after calling `options.exit`.
asio::awaitable<void> run_listener(AppStateHandle state, ListenerOptions options);

// Starts the listener task on one of the runtime's loops, handing its connections to the loops in
// turn; it serves for ever or ends the process with code 0.
void serve_ipc(Runtime& runtime, AppStateHandle state);

// A connection's socket, on the io_context loop that serves it.
using ConnectionSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Starts the connection task for an accepted peer, detached, on the socket's own loop (run by one
// thread): its reader and its writer. Its long lines count against `budget`.
void start_connection(ConnectionSocket socket, AppStateHandle state, std::shared_ptr<InputBudget> budget);

// Queues one envelope on the plugin channel without waiting. Error: "plugin_offline",
// "channel closed" or "no available capacity".
std::optional<std::string> send_to_plugin(AppState& state, const Envelope& env);
