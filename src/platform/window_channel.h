// The private channel between the resident service and the process that hosts its settings window:
// one end each of a socket pair made for the spawn, never a port or a file others can reach.
// The "open" message in window_open.cpp (every platform), the channel's POSIX backend in
// posix/window_channel.cpp.
//
// The window process is a copy of this program started with kWindowChannelVariable naming the
// descriptor it holds its end on. Messages are JSON objects, one per line, each with a "type":
//   service -> window: "open" (first, once: what to show, see WindowOpen), "show", "focus",
//                      "answer" {id, ok, value: the answer as JSON text}, "ping"
//   window -> service: "ready" or "failed" {error} (once, in reply to "open"),
//                      "invoke" {id, command, args: JSON text, key} for each call of the page,
//                      "pong" in reply to each "ping"
// The window process forwards every call as the page made it; the service decides what it may do.
// The window process ends when its window has been closed, which closes its end; either side ends
// when the other's end closes. The window process also ends when the service does (a parent-death
// signal), and the service counts a window process that leaves a "ping" unanswered as gone.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/shell.h"
#include "platform/stream.h"

class LineBuffer;

namespace platform {

// Set in the window process's environment only (the service never holds it): the number of the
// channel's descriptor.
inline constexpr const char* kWindowChannelVariable = "OMBRIX_WINDOW_CHANNEL";
// Set beside it: the service's process id, so that the window process can tell whether the
// service is still there once it has asked to be ended with it.
inline constexpr const char* kWindowParentVariable = "OMBRIX_WINDOW_PARENT";
// Where the service hands the child its end.
inline constexpr int kWindowChannelFd = 3;

// What the window process needs to show the window, sent with "open".
struct WindowOpen {
  WindowSpec window;
  std::string key;  // what every call of the page carries, drawn once per start of the service
  std::string app_name;
  std::string app_version;
  std::string app_id;
  std::optional<RgbaImage> icon;
  bool operator==(const WindowOpen&) const = default;
};
nlohmann::json open_message(const WindowOpen& open);
// nullopt unless `message` is a well-formed "open".
std::optional<WindowOpen> read_open_message(const nlohmann::json& message);

class WindowChannel;
// The window process's "failed" {error} in reply to "open", sent on `channel` and waited for up
// to `timeout` to be written: the process ends next.
void send_failed(WindowChannel& channel, const std::string& error, std::chrono::milliseconds timeout);

// A connected pair of stream sockets, both ends close-on-exec: {ours, the child's}; else the
// error text.
std::variant<std::pair<StreamHandle, StreamHandle>, std::string> make_channel_pair();

// Whether this process was started as the window process: nullopt when the variable is not set.
// When it is, the variables are removed from the environment (so nothing this process starts sees
// them), the process asks to be killed when the service ends, and the result is the channel's
// end, made close-on-exec, or the reason it cannot be used (not a number, not an open socket, the
// service already gone).
std::optional<std::variant<StreamHandle, std::string>> take_window_channel();

// What one end takes from the other: at most this many messages per receive(), the rest waiting for
// the next one; at most this many messages within a second, and at most this many bytes of its own
// left unread by the peer. A peer past either limit floods the channel, which then ends.
inline constexpr size_t kChannelMessagesPerReceive = 64;
inline constexpr size_t kChannelMaxMessagesPerSecond = 4096;
inline constexpr size_t kChannelMaxQueuedBytes = 32 * 1024 * 1024;

// One end of the channel, non-blocking. Messages read are kept in order until taken; sent ones are
// queued and written as the socket takes them. The channel has ended for good once the peer has
// closed its end, a read or write failed, a line came that is over the line cap of the service's
// connections (16 MiB) or not a JSON object, or the peer flooded it (see above); messages read
// before that can still be taken. One thread at a time.
class WindowChannel {
 public:
  explicit WindowChannel(StreamHandle socket);
  ~WindowChannel();
  WindowChannel(const WindowChannel&) = delete;
  WindowChannel& operator=(const WindowChannel&) = delete;

  // The socket, for an event loop's notifier; none once closed.
  NativeHandle native_handle() const { return socket_.native_handle(); }
  bool ended() const { return ended_; }
  // Whether it ended because the peer flooded it.
  bool flooded() const { return flooded_; }

  // Queues the message (nothing once ended) and writes what the socket takes now. A message whose
  // line is over the line cap, which the peer would refuse, is not sent: false.
  bool send(const nlohmann::json& message);
  // Writes queued bytes the socket takes now; true when some are still queued.
  bool flush();
  bool has_queued() const { return !out_.empty(); }

  // Reads what the socket holds now, without waiting, up to kChannelMessagesPerReceive messages.
  void receive();
  // Whether the last receive() stopped at that limit: more may wait, though the socket may not
  // say so any more.
  bool has_unread() const { return unread_; }
  // The next message read, oldest first.
  std::optional<nlohmann::json> take();

  // Waits up to `timeout` for the next message, writing queued bytes meanwhile; nullopt when the
  // time ran out or the channel ended first.
  std::optional<nlohmann::json> wait_for_message(std::chrono::milliseconds timeout);
  // Waits up to `timeout` until every queued byte is written; false when they were not.
  bool drain(std::chrono::milliseconds timeout);
  // Ends the channel here and closes the socket: the peer sees its end.
  void close();

 private:
  void end();
  void end_flooded();

  StreamHandle socket_;
  bool ended_ = false;
  bool flooded_ = false;
  bool unread_ = false;
  size_t second_messages_ = 0;  // messages read since second_start_
  std::chrono::steady_clock::time_point second_start_;
  std::string out_;
  size_t out_done_ = 0;  // bytes of out_ written already
  std::unique_ptr<LineBuffer> lines_;
  std::deque<nlohmann::json> in_;
};

}  // namespace platform
