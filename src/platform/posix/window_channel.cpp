// The window process's channel over a Unix socket pair: JSON lines, non-blocking reads and writes.
#include "platform/window_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/json.h"
#include "base/line_buffer.h"
#include "platform/system.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed; callers treat zero or less as timed out.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

// Queues the failure line, then waits up to `timeout` for it to leave, so the peer can see why
// before this side closes.
void send_failed(WindowChannel& channel, const std::string& error, std::chrono::milliseconds timeout) {
  channel.send({{"type", "failed"}, {"error", error}});
  channel.drain(timeout);
}

std::variant<std::pair<StreamHandle, StreamHandle>, std::string> make_channel_pair() {
  int fds[2];
  // Both ends are close-on-exec, so neither reaches a started program unless it is handed over on
  // purpose.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return os_error_text(errno);
  return std::pair{StreamHandle(fds[0]), StreamHandle(fds[1])};
}

std::optional<std::variant<StreamHandle, std::string>> take_window_channel() {
  const char* value = std::getenv(kWindowChannelVariable);
  // Unset means this process was not started as a window process; that is nullopt, not an error.
  if (!value) return std::nullopt;
  const std::string text = value;
  const char* parent = std::getenv(kWindowParentVariable);
  const std::string parent_text = parent ? parent : "";
  ::unsetenv(kWindowChannelVariable);
  ::unsetenv(kWindowParentVariable);
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // from_chars must use the whole text: "", "7x" and "-1" are all rejected.
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0)
    return std::string(kWindowChannelVariable) + " names no descriptor: \"" + text + "\"";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
    return "descriptor " + text + " of " + kWindowChannelVariable + " is not an open socket";
  int parent_pid = 0;
  auto [parent_end, parent_ec] =
      std::from_chars(parent_text.data(), parent_text.data() + parent_text.size(), parent_pid);
  // An unset parent variable parses as empty text and is rejected here.
  if (parent_ec != std::errc() || parent_end != parent_text.data() + parent_text.size() || parent_pid <= 0)
    return std::string(kWindowParentVariable) + " names no process: \"" + parent_text + "\"";
  // Ended with the service, however it ends. A service that ended before this was asked for has
  // left this process with another parent already.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return "cannot be ended with the service: " + os_error_text(errno);
  // If the service ended before prctl, the death signal will never come; the parent id has already
  // changed, and that is caught here.
  if (::getppid() != parent_pid) return std::string("the service that started this window process has gone");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return StreamHandle(fd);
}

// The socket must be non-blocking so that send and recv return EAGAIN instead of stalling. If that
// cannot be set, the channel is ended at once: sends are dropped and receive reads nothing.
WindowChannel::WindowChannel(StreamHandle socket) : socket_(std::move(socket)), lines_(std::make_unique<LineBuffer>()) {
  const int flags = ::fcntl(socket_.native_handle(), F_GETFL);
  if (flags < 0 || ::fcntl(socket_.native_handle(), F_SETFL, flags | O_NONBLOCK) != 0) end();
}

WindowChannel::~WindowChannel() { close(); }

void WindowChannel::close() {
  socket_.close();
  end();
}

// Marks the channel ended but keeps the socket open; any output still queued is thrown away.
void WindowChannel::end() {
  ended_ = true;
  out_.clear();
  out_done_ = 0;
}

void WindowChannel::end_flooded() {
  flooded_ = true;
  close();
}

// Returns false only for a line longer than kMaxLineBytes. Once ended, messages are dropped and
// true is returned. Output that flush cannot send stays queued; beyond kChannelMaxQueuedBytes the
// channel is closed as flooded.
bool WindowChannel::send(const nlohmann::json& message) {
  if (ended_) return true;
  std::string line = json::compact(message, json::Invalid::replace);
  if (line.size() > kMaxLineBytes) return false;
  out_ += line;
  out_ += '\n';
  flush();
  if (out_.size() - out_done_ > kChannelMaxQueuedBytes) end_flooded();  // the peer does not read
  return true;
}

// out_done_ is how far into out_ the socket has taken bytes, so a partial send resumes there.
// MSG_NOSIGNAL turns a vanished peer into an error that ends the channel, not SIGPIPE. A return of
// zero also ends it. The result tells whether bytes are still queued.
bool WindowChannel::flush() {
  while (!ended_ && out_done_ < out_.size()) {
    const ssize_t n = ::send(socket_.native_handle(), out_.data() + out_done_, out_.size() - out_done_, MSG_NOSIGNAL);
    if (n > 0) {
      out_done_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      end();
    }
  }
  if (out_done_ == out_.size()) {
    out_.clear();
    out_done_ = 0;
  }
  return has_queued();
}

void WindowChannel::receive() {
  unread_ = false;
  // At most kChannelMessagesPerReceive messages are parsed per call; unread_ then tells the caller
  // to call again even without new readiness on the socket.
  for (size_t taken = 0; !ended_;) {
    if (taken == kChannelMessagesPerReceive) {
      unread_ = true;
      return;
    }
    std::string_view line;
    const LineBuffer::Next next = lines_->next(line);
    if (next == LineBuffer::Next::Line) {
      const auto now = Clock::now();
      // Messages are counted per one-second window starting at second_start_; the first message
      // past kChannelMaxMessagesPerSecond in a window closes the channel as flooded.
      if (now - second_start_ >= std::chrono::seconds(1)) {
        second_start_ = now;
        second_messages_ = 0;
      }
      if (++second_messages_ > kChannelMaxMessagesPerSecond) return end_flooded();
      auto parsed = json::parse(line);
      auto* message = std::get_if<nlohmann::json>(&parsed);
      // A line that is not valid JSON or not an object ends the channel; messages already parsed
      // stay in in_.
      if (!message || !message->is_object()) return end();
      in_.push_back(std::move(*message));
      ++taken;
      continue;
    }
    if (next == LineBuffer::Next::TooLong) return end();
    // Only reached when the buffer holds no whole line, so recv is called just when more bytes are
    // needed.
    std::span<char> space = lines_->space();
    const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), 0);
    if (n > 0) {
      lines_->commit(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      // The end of the stream (a line cut off by it is dropped), or an error.
      return end();
    }
  }
}

std::optional<nlohmann::json> WindowChannel::take() {
  if (in_.empty()) return std::nullopt;
  nlohmann::json message = std::move(in_.front());
  in_.pop_front();
  return message;
}

// A zero timeout still makes one receive before returning. Queued output is flushed on each round,
// so the peer can answer a request still waiting in the queue.
std::optional<nlohmann::json> WindowChannel::wait_for_message(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    receive();
    if (auto message = take()) return message;
    if (ended_) return std::nullopt;
    flush();
    const auto left = left_until(deadline);
    if (left.count() <= 0) return std::nullopt;
    // POLLOUT is asked for only while output is queued; otherwise poll would return at once on a
    // writable socket and the loop would spin.
    pollfd p{socket_.native_handle(), static_cast<short>(POLLIN | (has_queued() ? POLLOUT : 0)), 0};
    // A poll failure other than EINTR ends the channel, and the next round returns nullopt.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) end();
  }
}

// True only when the whole queue has been written and the channel is still open; false on timeout
// or when it ended.
bool WindowChannel::drain(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (flush()) {
    const auto left = left_until(deadline);
    if (left.count() <= 0) return false;
    pollfd p{socket_.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) end();
  }
  return !ended_;
}

}  // namespace platform
