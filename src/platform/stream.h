// Blocking byte streams: file descriptors (pipes, the standard streams) and TCP client sockets.
// POSIX backend in posix/stream.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;

// Outcome of one read: some bytes, the end of the stream, or an error (with its text).
struct ReadResult {
  enum class Kind { Data, End, Error, TimedOut };
  Kind kind = Kind::End;
  size_t bytes = 0;
  std::string error;
};

// One read into `buf` (at most `cap` bytes); interrupted reads are repeated.
ReadResult read_fd(int fd, char* buf, size_t cap);

// Writes every byte of every part, in order; interrupted and partial writes are continued.
// Returns the error text on failure.
std::optional<std::string> write_all_fd(int fd, std::initializer_list<std::string_view> parts);

void close_fd(int fd);

// Writing to a pipe or socket whose reader has gone reports an error instead of ending the
// process with SIGPIPE.
void ignore_broken_pipe_signal();

// A connected, blocking TCP client socket; closed when the object goes away.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& other) noexcept;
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
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
