// Handles of ours, blocking byte streams over them (pipes, the standard streams, the window
// channel's socket ends) and TCP client sockets. POSIX backend in posix/stream.cpp (what every
// platform shares in stream.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// The backend's own values: a file descriptor on POSIX; a HANDLE and a SOCKET on Windows.
#ifdef _WIN32
using NativeHandle = void*;
using NativeSocket = std::uintptr_t;
inline constexpr NativeHandle kNoHandle = nullptr;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeHandle = int;
using NativeSocket = int;
inline constexpr NativeHandle kNoHandle = -1;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Outcome of one read: some bytes, the end of the stream, or an error (with its text).
struct ReadResult {
  enum class Kind { Data, End, Error, TimedOut };
  Kind kind = Kind::End;
  size_t bytes = 0;
  std::string error;
};

// A handle of ours (a descriptor on POSIX, a HANDLE on Windows), move-only. An owned one is closed
// when it goes away; a borrowed one (the standard streams) never is.
class Handle {
 public:
  Handle() = default;
  explicit Handle(NativeHandle native, bool owned = true) : native_(native), owned_(owned) {}
  ~Handle() { close(); }
  Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, kNoHandle)), owned_(other.owned_) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      native_ = std::exchange(other.native_, kNoHandle);
      owned_ = other.owned_;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Closes an owned handle (a borrowed one is only let go); the handle is empty afterwards.
  void close();
  bool valid() const { return native_ != kNoHandle; }
  NativeHandle native_handle() const { return native_; }

 private:
  NativeHandle native_ = kNoHandle;
  bool owned_ = true;
};

// One end of a byte stream: a pipe end, a standard stream, a socket of the window channel.
class StreamHandle : public Handle {
 public:
  using Handle::Handle;

  // One read into `buf` (at most `cap` bytes); interrupted reads are repeated. A pipe whose writer
  // has gone reads as the end of the stream.
  ReadResult read(char* buf, size_t cap);
  // Writes every byte of every part, in order; interrupted and partial writes are continued.
  // Returns the error text on failure.
  std::optional<std::string> write_all(std::initializer_list<std::string_view> parts);
};

// Our standard input and output, borrowed (binary on every platform: no line-end translation).
StreamHandle standard_input();
StreamHandle standard_output();

// Writing to a pipe or socket whose reader has gone reports an error instead of ending the
// process with SIGPIPE.
void ignore_broken_pipe_signal();

// A connected, blocking TCP client socket; closed when the object goes away.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(NativeSocket socket) : socket_(socket) {}
  ~TcpSocket() { close(); }
  TcpSocket(TcpSocket&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
      close();
      socket_ = std::exchange(other.socket_, kNoSocket);
    }
    return *this;
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // A plain blocking connect to "a.b.c.d:port". The error text on failure.
  static std::variant<TcpSocket, std::string> connect(std::string_view address);

  // A second handle to the same connection (for a reader on another thread).
  std::variant<TcpSocket, std::string> duplicate() const;

  // Receive and send time-outs; false when the system refused either.
  bool set_timeouts(uint32_t recv_ms, uint32_t send_ms);

  // Sends every byte of every part, in order, as one stream write.
  std::optional<std::string> send_all(std::initializer_list<std::string_view> parts);

  // One receive. A shut-down connection reads as the end of the stream; a time-out as TimedOut.
  ReadResult recv_some(char* buf, size_t cap);

  void shutdown_both();
  void close();
  bool valid() const { return socket_ != kNoSocket; }

 private:
  NativeSocket socket_ = kNoSocket;
};

}  // namespace platform
