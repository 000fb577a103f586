// Connections (their reader and writer) and the listener.
#include "core/ipc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/clock.h"
#include "base/line_buffer.h"
#include "base/text.h"
#include "core/connection_registry.h"
#include "core/fatal.h"
#include "core/log.h"
#include "platform/resources.h"
#include "platform/system.h"

using asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

bool is_system_error(const std::error_code& ec) {
  return ec.category() == asio::error::get_system_category() || ec.category() == std::system_category();
}

// A system error as "{message} (os error {code})"; the runtime's own errors by their message.
std::string error_text(const std::error_code& ec) {
  if (is_system_error(ec)) return platform::os_error_text(ec.value());
  return ec.message();
}

void log_task_failure(std::exception_ptr error) {
  if (error) log_panic(error);
}

// One accepted peer: a reader that answers its lines one after another and a writer that drains
// its queue, both on the socket's loop, written as chains of completion handlers so that an idle
// connection holds no more than this object, its pending receive and the writer's wait.
// The socket closes when both have ended.
//
//   reader: take each buffered line → the session answers it (perhaps later) → queue the reply
//           (waiting for room) → ... →
//           read more → ... until the end of the stream, an error or a closed queue; then end()
//   writer: wait for a line → write it and its line feed → ... until the queue is closed and
//           empty or a write fails; then shut the queue and the sending direction
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionSocket socket, const SessionFactory& sessions, std::shared_ptr<InputBudget> budget,
             std::shared_ptr<ConnectionRegistry> registry)
      : socket_(std::move(socket)),
        budget_(std::move(budget)),
        registry_(std::move(registry)),
        session_(sessions(queue_)) {
    registry_->opened();
  }
  ~Connection() { registry_->closed(); }

  void start() {
    // Past the budget this connection may be the one that must end: that is done on its own loop.
    share_.emplace(*budget_, [weak = weak_from_this(), loop = socket_.get_executor()](std::size_t held) {
      asio::post(loop, [weak, held] {
        if (auto self = weak.lock()) self->end_over_budget(held);
      });
    });
    write_next();
    read_on();
  }

 private:
  void read_on();
  void read_more();
  bool queue_reply(std::string&& reply);
  void await_reply(LineSession::LaterReply later);
  void reply_came(uint64_t awaited, std::optional<std::string> reply);
  void end();
  void end_over_budget(std::size_t held);
  std::size_t unsent() const;
  void count_held();
  void write_next();
  void stop_writing();
  template <class F>
  auto on_loop(F f) {
    return asio::bind_executor(socket_.get_executor(), [self = shared_from_this(), f] { f(*self); });
  }

  ConnectionSocket socket_;
  std::shared_ptr<InputBudget> budget_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::optional<InputBudget::Share> share_;  // what count_held() counts, against budget_
  std::shared_ptr<LineQueue> queue_ = std::make_shared<LineQueue>();
  std::unique_ptr<LineSession> session_;
  std::string held_;     // a reply waiting for room in the queue
  std::string writing_;  // the line being written
  std::optional<std::string> exit_reason_;  // none: the peer ended the stream
  bool at_end_ = false;
  bool ended_ = false;  // end() has run
  bool over_budget_ = false;  // closed for the budget
  bool awaiting_ = false;     // reading waits for a reply that comes later
  uint64_t awaited_ = 0;      // which one, counted from the first
  asio::steady_timer reply_timer_{socket_.get_executor()};
  LineBuffer lines_;  // last: an idle connection touches only the start of its read buffer
};

void Connection::read_on() {
  for (;;) {
    std::string_view raw;
    LineBuffer::Next next = lines_.next(raw);
    if (next == LineBuffer::Next::NeedBytes && at_end_) {
      next = lines_.last(raw);
      if (next == LineBuffer::Next::NeedBytes) return end();
    }
    if (next == LineBuffer::Next::NeedBytes) return read_more();
    if (next == LineBuffer::Next::TooLong) {
      exit_reason_ = "line over " + std::to_string(kMaxLineBytes / kMiB) + " MiB";
      write_log("ipc", *exit_reason_ + " → conn closed");
      return end();
    }
    if (!is_valid_utf8(raw)) {
      exit_reason_ = "stream did not contain valid UTF-8";
      return end();
    }
    LineSession::Answer answer;
    try {
      answer = session_->answer(raw);
    } catch (...) {
      // A fatal error ends this connection only; it still lets go of the plugin channel.
      log_panic(std::current_exception());
      exit_reason_ = exception_text(std::current_exception());
      return end();
    }
    if (auto* later = std::get_if<LineSession::LaterReply>(&answer)) return await_reply(std::move(*later));
    auto& reply = std::get<std::optional<std::string>>(answer);
    if (reply && !queue_reply(std::move(*reply))) return;  // resumed once the reply is queued
  }
}

// Reading pauses until the reply has come or its time is up; a delivery from another thread comes
// back to the connection's loop, where the first of the two counts.
void Connection::await_reply(LineSession::LaterReply later) {
  const uint64_t awaited = ++awaited_;
  awaiting_ = true;
  reply_timer_.expires_after(later.timeout);
  reply_timer_.async_wait([self = shared_from_this(), awaited, fallback = std::move(later.on_timeout)](
                              const std::error_code& ec) mutable {
    if (!ec) self->reply_came(awaited, std::move(fallback));
  });
  try {
    later.start([weak = weak_from_this(), loop = socket_.get_executor(), awaited](std::optional<std::string> reply) {
      asio::post(loop, [weak, awaited, reply = std::move(reply)]() mutable {
        if (auto self = weak.lock()) self->reply_came(awaited, std::move(reply));
      });
    });
  } catch (...) {
    // As for a fatal error while answering: this connection ends.
    log_panic(std::current_exception());
    exit_reason_ = exception_text(std::current_exception());
    awaiting_ = false;
    end();
  }
}

void Connection::reply_came(uint64_t awaited, std::optional<std::string> reply) {
  if (!awaiting_ || awaited != awaited_ || ended_) return;
  awaiting_ = false;
  reply_timer_.cancel();
  if (reply && !queue_reply(std::move(*reply))) return;
  read_on();
}

void Connection::read_more() {
  if (ended_) return;  // ended over the budget while waiting for room in the queue
  std::span<char> space = lines_.space();
  count_held();
  socket_.async_read_some(asio::buffer(space.data(), space.size()),
                          [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                            if (self->ended_) return;  // ended over the budget; the socket is closed
                            if (ec == asio::error::eof) {
                              self->at_end_ = true;
                            } else if (ec) {
                              self->exit_reason_ = error_text(ec);
                              return self->end();
                            }
                            self->lines_.commit(n);
                            self->count_held();
                            self->read_on();
                          });
}

// Queues a reply; false when reading must pause: the queue is full (reading goes on once the reply
// found room) or closed (the connection ends).
bool Connection::queue_reply(std::string&& reply) {
  auto error = queue_->try_push(std::move(reply));
  if (!error) {
    count_held();
    return true;
  }
  if (*error == LineQueue::PushError::Closed) {
    exit_reason_ = "downstream channel gone";
    end();
    return false;
  }
  held_ = std::move(reply);
  count_held();
  queue_->when_room(held_.size(), on_loop([](Connection& c) {
    if (c.ended_) return;
    std::string again = std::move(c.held_);  // held_ may hold it once more
    if (c.queue_reply(std::move(again))) c.read_on();
  }));
  return false;
}

void Connection::end() {
  ended_ = true;
  reply_timer_.cancel();
  std::string().swap(held_);
  count_held();  // the replies still to be written stay counted until they are
  session_->ended(exit_reason_);
  // No further lines are taken; the writer still delivers the replies already queued, then stops
  // and shuts the socket's sending direction.
  queue_->close();
}

void Connection::write_next() {
  switch (queue_->try_pop(writing_)) {
    case LineQueue::Take::Finished:
      return stop_writing();
    case LineQueue::Take::Empty:
      return queue_->when_line(on_loop([](Connection& c) { c.write_next(); }));
    case LineQueue::Take::Line:
      break;
  }
  // The text and its line feed leave in one gather write, so no small second segment waits on the
  // peer's delayed acknowledgement.
  static constexpr char kLineFeed = '\n';
  std::array<asio::const_buffer, 2> parts{asio::buffer(writing_), asio::buffer(&kLineFeed, 1)};
  asio::async_write(socket_, parts, [self = shared_from_this()](const std::error_code& ec, std::size_t) {
    std::string().swap(self->writing_);  // an idle connection keeps no line
    self->count_held();
    if (ec) return self->stop_writing();
    self->write_next();
  });
}

// What this connection holds for its peer counts against the budget: its unfinished line and its
// replies not yet written (queued, waiting for room, being written); once reading has ended, the
// replies alone. On the connection's loop.
std::size_t Connection::unsent() const { return queue_->bytes() + held_.size() + writing_.size(); }
void Connection::count_held() { share_->hold((ended_ ? 0 : lines_.held()) + unsent()); }

// What all connections hold passed the budget and this connection held the most: it ends at once,
// its socket closed, and the memory of its line and its replies goes back.
void Connection::end_over_budget(std::size_t held) {
  if (over_budget_) return;
  over_budget_ = true;
  const std::string budget_text = std::to_string(budget_->limit() / kMiB) + " MiB";
  const std::size_t replies = unsent();
  const std::string holding = replies == 0 ? std::to_string(held) + " bytes"
                                           : std::to_string(lines_.held()) + " bytes, its unsent replies: " +
                                                 std::to_string(replies) + " bytes";
  write_log("ipc", "buffered input over " + budget_text + " → conn closed (its unfinished line: " + holding + ")");
  if (!ended_) {
    exit_reason_ = "buffered input over " + budget_text;
    end();
  }
  lines_ = LineBuffer();
  queue_->shut_down();
  std::error_code ignored;
  socket_.close(ignored);  // the pending read and write end with an error, and nothing waits on the peer
}

// Later sends fail with "channel closed"; the peer sees the end of our stream.
void Connection::stop_writing() {
  queue_->shut_down();
  std::error_code ignored;
  socket_.shutdown(ConnectionSocket::shutdown_send, ignored);
}

}  // namespace

// Starts the connection task for an accepted peer, detached, on the socket's own loop (run by one
// thread): its reader and its writer. Its long lines count against `budget`; `registry` counts it
// while it is open.
static void start_connection(ConnectionSocket socket, SessionFactory sessions, std::shared_ptr<InputBudget> budget,
                             std::shared_ptr<ConnectionRegistry> registry) {
  // Each line leaves as soon as it is written: a reply queued behind a plugin send must not wait
  // for the peer's delayed acknowledgement of the line before it.
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The connection's memory is taken on its own loop's thread, so it goes back to the system with
  // the rest once connections close (among the listener's long-lived allocations it would pin
  // their pages).
  auto executor = socket.get_executor();
  asio::post(executor, [socket = std::move(socket), sessions = std::move(sessions), budget = std::move(budget),
                        registry = std::move(registry)]() mutable {
    std::make_shared<Connection>(std::move(socket), sessions, std::move(budget), std::move(registry))->start();
  });
}

// ---------------------------------------------------------------------------------------------
// Listener

namespace {

std::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  std::error_code ec;
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    if (int code = platform::prepare_listener_socket(static_cast<std::uintptr_t>(acceptor.native_handle())))
      ec = std::error_code(code, asio::error::get_system_category());
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Accept failures less than this far apart are one burst, logged once.
constexpr uint64_t kQuietMs = 10'000;

std::atomic<uint64_t> accept_pause_count{0};

bool respawn_mode() {
  auto value = platform::env_var("OMBRIX_RESPAWN");
  return value && *value == "1";
}

}  // namespace

asio::awaitable<void> run_listener(SessionFactory sessions, ListenerOptions options) {
  auto exit = options.exit ? options.exit : [](int code) { platform::exit_process(code); };
  auto executor = co_await asio::this_coro::executor;
  const auto* own_loop = executor.target<asio::io_context::executor_type>();
  if (!options.connection_executor && !own_loop) fatal("the listener's connections need an io_context loop");
  tcp::acceptor acceptor(executor);

  std::error_code ec = bind_listener(acceptor, options.endpoint);
  if (ec) {
    if (!respawn_mode()) {
      write_log("ipc", "bind failed (" + error_text(ec) + ") → another instance running, exit");
      exit(0);
      co_return;
    }
    write_log("ipc", "bind failed (" + error_text(ec) + "), respawn mode → retry 30s");
    asio::steady_timer timer(executor);
    for (int attempt = 0; ec && attempt < options.bind_retries; ++attempt) {
      timer.expires_after(options.retry_interval);
      std::error_code wait_ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      ec = bind_listener(acceptor, options.endpoint);
    }
    if (ec) {
      write_log("ipc", "bind retry exhausted → exit");
      exit(0);
      co_return;
    }
  }
  write_log("ipc", "listening on " + options.address_text);

  // A failure that passes (out of descriptors, a peer that went away) pauses the loop briefly, and
  // so does a process whose free descriptors are down to the reserve (peers wait in the backlog
  // until others leave). One line per burst: pauses less than kQuietMs apart belong to one burst.
  asio::steady_timer pause(executor);
  std::optional<uint64_t> last_failure_ms, last_low_ms;
  auto once_per_burst = [](std::optional<uint64_t>& last, const std::string& line) {
    uint64_t now = get_now_ms();
    if (!last || now - *last >= kQuietMs) write_log("ipc", line);
    last = now;
  };
  const std::string retry_text = " → retry in " + std::to_string(options.accept_pause.count()) + "ms";
  auto budget = std::make_shared<InputBudget>(options.input_budget);
  auto registry = std::make_shared<ConnectionRegistry>();
  DescriptorRoom room(options.descriptor_reserve, *registry);
  for (;;) {
    if (auto left = room.too_few()) {
      once_per_burst(last_low_ms, "descriptors low (" + std::to_string(*left) + " free, " +
                                      std::to_string(options.descriptor_reserve) + " kept in reserve) → accept paused" +
                                      retry_text);
      accept_pause_count.fetch_add(1, std::memory_order_relaxed);
      pause.expires_after(options.accept_pause);
      std::error_code wait_ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      continue;
    }
    asio::io_context::executor_type loop = options.connection_executor ? options.connection_executor() : *own_loop;
    ConnectionSocket socket = co_await acceptor.async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      room.took_one();
      start_connection(std::move(socket), sessions, budget, registry);
      continue;
    }
    if (is_system_error(ec) && platform::accept_error_is_temporary(ec.value())) {
      once_per_burst(last_failure_ms, "accept failed (" + error_text(ec) + ")" + retry_text);
      // Out of descriptors, the room counted since the last measure was wrong (the limit may have
      // been lowered meanwhile): it is measured before the next accept, which then waits at the
      // reserve like any other, so that descriptors freed later go to the rest of the process.
      room.measure_again();
      accept_pause_count.fetch_add(1, std::memory_order_relaxed);
      pause.expires_after(options.accept_pause);
      std::error_code wait_ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      continue;
    }
    std::error_code ignored;
    acceptor.close(ignored);
    write_log("ipc", "bind failed (" + error_text(ec) + ") → another instance running, exit");
    exit(0);
    co_return;
  }
}

uint64_t accept_pauses() { return accept_pause_count.load(std::memory_order_relaxed); }

void serve_lines(Runtime& runtime, SessionFactory sessions) {
  ListenerOptions options;
  options.connection_executor = [&runtime] { return runtime.executor(); };
  asio::co_spawn(runtime.executor(), run_listener(std::move(sessions), std::move(options)), log_task_failure);
}
