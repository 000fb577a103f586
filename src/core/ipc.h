// The local TCP service's transport: the listener and its connections, which know lines only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/line_queue.h"
#include "base/service_address.h"
#include "core/input_budget.h"
#include "core/runtime.h"
#include "platform/resources.h"

// What is made of one connection's lines (the protocol above the transport). One session per
// accepted peer, made with the connection's outgoing queue; its calls run on the connection's
// loop, one after another.
class LineSession {
 public:
  // A reply that comes later. `start` begins the work and gets `deliver`, to be called once, on any
  // thread, at once or later, with the reply (none: no reply). The connection reads no further
  // line until it has been called or `timeout` has passed; then `on_timeout` is the reply and a
  // later delivery is dropped.
  struct LaterReply {
    std::function<void(std::function<void(std::optional<std::string>)> deliver)> start;
    std::chrono::milliseconds timeout;
    std::optional<std::string> on_timeout;
  };
  // A reply now (or none), or one that comes later.
  using Answer = std::variant<std::optional<std::string>, LaterReply>;

  virtual ~LineSession() = default;
  // The answer to one complete line (valid UTF-8, its line feed removed); replies carry no line
  // feed. May throw: a fatal error is logged and ends this connection only.
  virtual Answer answer(std::string_view line) = 0;
  // Reading has stopped for good, for `exit_reason` (none: the peer ended the stream). Called once;
  // replies already queued are still delivered.
  virtual void ended(const std::optional<std::string>& exit_reason) = 0;
};
using SessionFactory = std::function<std::unique_ptr<LineSession>(const std::shared_ptr<LineQueue>& own_tx)>;

// Where and how the listener binds, how it pauses on a passing accept failure, where it puts its
// connections and what it does when it must end the process. The service uses the defaults; tests
// bind elsewhere and keep their process.
struct ListenerOptions {
  asio::ip::tcp::endpoint endpoint{asio::ip::make_address_v4(kServiceHost), kServicePort};
  std::string address_text = kServiceAddress;
  int bind_retries = 30;
  std::chrono::milliseconds retry_interval{1000};
  std::chrono::milliseconds accept_pause{100};
  // Bytes of unfinished long lines and unsent replies across all connections (see InputBudget).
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
asio::awaitable<void> run_listener(SessionFactory sessions, ListenerOptions options);

// How many times the listeners of this process have paused their accept loop so far (at the
// descriptor reserve, or after an accept failure that passes), each pause once. A peer that
// connects meanwhile waits in the kernel's backlog, unanswered, while the runtime is alive. Any
// thread.
uint64_t accept_pauses();

// Starts the listener task on one of the runtime's loops, handing its connections to the loops in
// turn; it serves for ever or ends the process with code 0.
void serve_lines(Runtime& runtime, SessionFactory sessions);

// A connection's socket, on the io_context loop that serves it.
using ConnectionSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

