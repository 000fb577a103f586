/*
 * Serves the local line protocol over TCP: the listener binds, retrying only in respawn mode, and
 * gives each accepted peer its own strand, where a reader and a writer coroutine share one
 * LineQueue. The reader turns lines into envelopes, passes them to handle_envelope and pushes each
 * reply, waiting while the queue is full; the writer pops lines onto the socket. plugin_tx holds
 * the queue of the connection that last said hello, and send_to_plugin pushes onto it without
 * waiting. When reading ends, the reader frees that slot if still its own and closes the queue.
 */
#include "ipc.h"

#include <array>
#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "fatal.h"
#include "handler.h"
#include "log.h"
#include "platform/system.h"
#include "text.h"

using asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// LineQueue

void LineQueue::wake_all(WaiterList& waiters) {
  // Called only after the lock is released, so no handler is posted with mutex_ held; clearing the
  // list keeps any waiter from being woken twice.
  for (auto& w : waiters) w->wake();
  waiters.clear();
}

// Closed is reported before Full; on success the pop waiters are taken out under the lock and
// woken after it.
std::optional<LineQueue::PushError> LineQueue::try_push(std::string line) {
  WaiterList woken;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return PushError::Closed;
    if (lines_.size() >= kCapacity) return PushError::Full;
    lines_.push_back(std::move(line));
    woken.swap(pop_waiters_);
  }
  wake_all(woken);
  return std::nullopt;
}

// Loops because a wake only says room may have appeared and another sender can take it first.
// Returns false once the queue is closed, true once the line is queued.
asio::awaitable<bool> LineQueue::push(std::string line) {
  for (;;) {
    WaiterList woken;
    bool closed = false, queued = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        closed = true;
      } else if (lines_.size() < kCapacity) {
        lines_.push_back(std::move(line));
        woken.swap(pop_waiters_);
        queued = true;
      }
    }
    if (closed) co_return false;
    if (queued) {
      wake_all(woken);
      co_return true;
    }
    co_await wait(&LineQueue::push_waiters_, [this] { return lines_.size() < kCapacity || closed_; });
  }
}

// Queued lines still come out after close; nullopt only once the queue is both closed and empty.
// Taking a line wakes the waiting senders.
asio::awaitable<std::optional<std::string>> LineQueue::pop() {
  for (;;) {
    WaiterList woken;
    std::optional<std::string> line;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      if (!lines_.empty()) {
        line = std::move(lines_.front());
        lines_.pop_front();
        woken.swap(push_waiters_);
      } else if (closed_) {
        done = true;
      }
    }
    wake_all(woken);
    if (line) co_return line;
    if (done) co_return std::nullopt;
    co_await wait(&LineQueue::pop_waiters_, [this] { return !lines_.empty() || closed_; });
  }
}

// Wakes both sides: a waiting push then returns false, a waiting pop drains what is left before
// nullopt.
void LineQueue::close() {
  WaiterList pops, pushes;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pops.swap(pop_waiters_);
    pushes.swap(push_waiters_);
  }
  wake_all(pops);
  wake_all(pushes);
}

// The held lines are swapped out under the lock and destroyed after it, so close() leaves the
// queue empty and pop returns nullopt at once.
void LineQueue::shut_down() {
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(lines_);
  }
  close();
}

bool LineQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t LineQueue::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

constexpr std::size_t kReadBufferSize = 8192;
// Found anywhere in a line as plain text, not only as its type field.
constexpr std::string_view kHelloMark = "\"hello.hello\"";

// A system error as "{message} (os error {code})"; the runtime's own errors by their message.
std::string error_text(const std::error_code& ec) {
  // Both system categories go through the platform's OS error text; any other uses its own
  // message.
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category())
    return platform::os_error_text(ec.value());
  return ec.message();
}

void log_task_failure(std::exception_ptr error) {
  if (error) log_panic(error);
}

std::string describe_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Lines of a stream: the bytes up to a line feed (it and one carriage return before it removed),
// and at the end of the stream what came after the last line feed. Reads through a buffer of
// 8,192 bytes; a line may span any number of reads.
class LineReader {
 public:
  explicit LineReader(tcp::socket& socket) : socket_(socket) {}

  // The next line; nullopt at the end of the stream or on an error (then `error` is set).
  asio::awaitable<std::optional<std::string>> next(std::optional<std::string>& error) {
    for (;;) {
      // Bytes already known to hold no line feed are not searched again: with "abc" pending and
      // scanned_ 3, the next read is searched from offset 3.
      auto nl = pending_.find('\n', head_ + scanned_);
      if (nl != std::string::npos) {
        std::string line = pending_.substr(head_, nl - head_);
        head_ = nl + 1;
        scanned_ = 0;
        // Only one carriage return goes: a line ending in two of them keeps one.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return checked(std::move(line), error);
      }
      if (eof_) {
        // An empty remainder ends the lines; leftover bytes without a line feed come out as the
        // last line.
        if (head_ == pending_.size()) co_return std::nullopt;
        std::string line = pending_.substr(head_);
        pending_.clear();
        head_ = 0;
        co_return checked(std::move(line), error);
      }
      // Keep only the unfinished line before reading more.
      pending_.erase(0, head_);
      head_ = 0;
      scanned_ = pending_.size();
      std::error_code ec;
      std::size_t n = co_await socket_.async_read_some(asio::buffer(chunk_),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      // End of stream only sets eof_ so the next turn hands out what is left; any other error ends
      // the lines with its text and drops the unfinished bytes.
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        error = error_text(ec);
        co_return std::nullopt;
      }
      pending_.append(chunk_.data(), n);
    }
  }

 private:
  // Invalid UTF-8 ends the reading with an error, which stops read_lines.
  static std::optional<std::string> checked(std::string line, std::optional<std::string>& error) {
    if (!is_valid_utf8(line)) {
      error = "stream did not contain valid UTF-8";
      return std::nullopt;
    }
    return line;
  }

  tcp::socket& socket_;
  std::array<char, kReadBufferSize> chunk_{};
  std::string pending_;
  std::size_t head_ = 0;     // start of the unfinished line in pending_
  std::size_t scanned_ = 0;  // bytes after head_ already known to hold no line feed
  bool eof_ = false;
};

asio::awaitable<void> write_lines(std::shared_ptr<tcp::socket> socket, std::shared_ptr<LineQueue> queue) {
  static constexpr char kLineFeed = '\n';
  for (;;) {
    std::optional<std::string> line = co_await queue->pop();
    if (!line) break;
    // The text and its line feed leave in one gather write, so no small second segment waits on
    // the peer's delayed acknowledgement.
    std::array<asio::const_buffer, 2> parts{asio::buffer(*line), asio::buffer(&kLineFeed, 1)};
    std::error_code ec;
    co_await asio::async_write(*socket, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

// The writer: drains the queue onto the socket until the queue closes or a write fails. When it
// stops, the queue is shut (later sends fail with "channel closed") and the sending direction of
// the socket is shut down.
asio::awaitable<void> run_connection_writer(std::shared_ptr<tcp::socket> socket, std::shared_ptr<LineQueue> queue) {
  std::exception_ptr failure;
  try {
    co_await write_lines(socket, queue);
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs on every way out, so later try_push calls fail with Closed and the reader's push returns
  // false instead of waiting on a queue no one drains.
  queue->shut_down();
  std::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  log_task_failure(failure);
}

// exit_reason comes from a read error, a closed queue or a fatal exception; plugin_mark records
// that some line held the hello mark.
struct ReadOutcome {
  std::optional<std::string> exit_reason;  // none: the peer ended the stream
  bool plugin_mark = false;
};

asio::awaitable<void> read_lines(tcp::socket& socket, AppState& state, const std::shared_ptr<LineQueue>& queue,
                                 ReadOutcome& out) {
  LineReader reader(socket);
  for (;;) {
    std::optional<std::string> raw = co_await reader.next(out.exit_reason);
    if (!raw) co_return;
    std::string_view line = trim_unicode_whitespace(*raw);
    if (line.empty()) continue;
    if (line.find(kHelloMark) != std::string_view::npos) out.plugin_mark = true;

    std::optional<Envelope> reply;
    // Unparsable lines and versions other than 1 get an error envelope, and the next line is read
    // as usual.
    auto parsed = read_envelope(line);
    if (auto* fault = std::get_if<std::string>(&parsed)) {
      write_log("ipc", "bad json: " + *fault);
      reply = make_text_envelope("error.badMessage", "unparsable envelope");
    } else {
      auto& env = std::get<Envelope>(parsed);
      if (env.v != 1)
        reply = make_text_envelope("error.unsupportedVersion", "drop whole message");
      else
        reply = handle_envelope(env, state, queue);
    }
    if (!reply) continue;
    // Waits while the queue is full, so a peer that does not read its replies also stops being
    // read.
    if (!co_await queue->push(encode_envelope(*reply))) {
      out.exit_reason = "downstream channel gone";
      co_return;
    }
  }
}

asio::awaitable<void> handle_connection(std::shared_ptr<tcp::socket> socket, AppStateHandle state) {
  auto queue = std::make_shared<LineQueue>();
  auto executor = co_await asio::this_coro::executor;
  // The writer shares this coroutine's executor, the connection's strand, so reader and writer
  // never run at the same time.
  asio::co_spawn(executor, run_connection_writer(socket, queue), log_task_failure);

  ReadOutcome outcome;
  std::exception_ptr failure;
  try {
    co_await read_lines(*socket, *state, queue, outcome);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A fatal error ends this connection only; it still lets go of the plugin channel below.
    log_panic(failure);
    outcome.exit_reason = describe_failure(failure);
  }

  // Emptied only while the slot still holds this queue; a newer hello on another connection keeps
  // its channel and no offline line is logged.
  bool emptied = state->plugin_tx.with([&](std::shared_ptr<LineQueue>& slot) {
    if (slot != queue) return false;
    slot.reset();
    return true;
  });
  if (emptied) {
    write_log("ipc", "plugin channel closed → tray goes offline (read exit: " +
                         outcome.exit_reason.value_or("eof") + ")");
  } else if (outcome.exit_reason && outcome.plugin_mark) {
    write_log("ipc", "conn closed abnormally: " + *outcome.exit_reason);
  }
  // No further lines are taken; the writer still delivers the replies already queued, then stops
  // and shuts the socket's sending direction. The socket closes when both tasks are done.
  queue->close();
}

}  // namespace

// Each connection gets its own strand, and its socket is shared by the reader and writer tasks.
void start_connection(asio::any_io_executor executor, tcp::socket socket, AppStateHandle state) {
  auto strand = asio::make_strand(executor);
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  asio::co_spawn(strand, handle_connection(std::move(shared), std::move(state)), log_task_failure);
}

// ---------------------------------------------------------------------------------------------
// Listener

namespace {

std::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  std::error_code ec;
  // Retries reuse the acceptor, so an open one is closed first; each later step runs only if the
  // one before succeeded, and any failure leaves it closed.
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// True only when OMBRIX_RESPAWN is exactly "1".
bool respawn_mode() {
  auto value = platform::env_var("OMBRIX_RESPAWN");
  return value && *value == "1";
}

}  // namespace

asio::awaitable<void> run_listener(AppStateHandle state, ListenerOptions options) {
  auto exit = options.exit ? options.exit : [](int code) { platform::exit_process(code); };
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);

  std::error_code ec = bind_listener(acceptor, options.endpoint);
  if (ec) {
    // Outside respawn mode a failed bind is taken as the port being held, and the process exits
    // with 0.
    if (!respawn_mode()) {
      write_log("ipc", "bind failed (" + error_text(ec) + ") → another instance running, exit");
      exit(0);
      co_return;
    }
    write_log("ipc", "bind failed (" + error_text(ec) + "), respawn mode → retry 30s");
    asio::steady_timer timer(executor);
    // With the defaults, 30 tries 1000 ms apart; a timer error is ignored and the bind is tried
    // again straight away.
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

  for (;;) {
    tcp::socket socket(executor);
    // Any accept error closes the acceptor and exits with 0, under the same log text as a failed
    // bind.
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::error_code ignored;
      acceptor.close(ignored);
      write_log("ipc", "bind failed (" + error_text(ec) + ") → another instance running, exit");
      exit(0);
      co_return;
    }
    start_connection(executor, std::move(socket), state);
  }
}

void serve_ipc(asio::any_io_executor executor, AppStateHandle state) {
  asio::co_spawn(executor, run_listener(std::move(state), ListenerOptions{}), log_task_failure);
}

// ---------------------------------------------------------------------------------------------
// Plugin channel

std::optional<std::string> send_to_plugin(AppState& state, const Envelope& env) {
  // The queue is copied out under the slot's lock and pushed to after it, so the push never holds
  // the state lock.
  std::shared_ptr<LineQueue> queue = state.plugin_tx.with([](std::shared_ptr<LineQueue>& slot) { return slot; });
  if (!queue) return std::string("plugin_offline");
  auto error = queue->try_push(encode_envelope(env));
  if (!error) return std::nullopt;
  return std::string(*error == LineQueue::PushError::Closed ? "channel closed" : "no available capacity");
}
