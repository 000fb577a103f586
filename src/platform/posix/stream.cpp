// POSIX backend of platform/stream.h: stream handles as file descriptors, TCP client sockets.
#include "platform/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/backend.h"
#include "platform/ipv4_address.h"
#include "platform/system.h"

namespace platform {

namespace {

// Gathers the parts into iovecs and writes them with `write_some` until all are taken.
template <class WriteSome>
std::optional<std::string> write_parts(std::initializer_list<std::string_view> parts, WriteSome write_some) {
  // Empty parts are dropped so no zero-length iovec is passed; when every part is empty the loop
  // never runs and the write reports success.
  std::vector<iovec> iov;
  for (std::string_view p : parts)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  size_t first = 0;
  while (first < iov.size()) {
    // Each call takes at most IOV_MAX iovecs, the most writev and sendmsg accept; with IOV_MAX
    // 1024 and 1500 parts, the first call gets 1024.
    size_t count = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = write_some(iov.data() + first, count);
    if (n < 0) {
      // An interrupted call is retried with the same iovecs; any other error ends the write with
      // its text.
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    auto left = static_cast<size_t>(n);
    // Iovecs the call took whole are skipped; with parts of 5 and 10 bytes and n = 8, the first is
    // skipped and 3 bytes are left over for the second.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    // A part taken only partly is trimmed in place, so the 10-byte part above becomes its last 7
    // bytes and the next call resumes there.
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return std::nullopt;
}

}  // namespace

ReadResult StreamHandle::read(char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(native_handle(), buf, cap);
    if (n > 0) return {ReadResult::Kind::Data, static_cast<size_t>(n), {}};
    // Zero bytes is end of stream, which the default ReadResult stands for.
    if (n == 0) return {};
    if (errno == EINTR) continue;
    return error_result(errno);
  }
}

std::optional<std::string> StreamHandle::write_all(std::initializer_list<std::string_view> parts) {
  const int fd = native_handle();
  // writev takes its count as an int; count never exceeds IOV_MAX, so the cast keeps its value.
  return write_parts(parts, [fd](const iovec* iov, size_t count) {
    return ::writev(fd, iov, static_cast<int>(count));
  });
}

void Handle::close() {
  // A handle that does not own its descriptor leaves it open, but either way the handle is invalid
  // afterwards.
  if (owned_ && valid()) ::close(native_);
  native_ = kNoHandle;
}

StreamHandle standard_input() { return StreamHandle(STDIN_FILENO, false); }

StreamHandle standard_output() { return StreamHandle(STDOUT_FILENO, false); }

// A write to a closed pipe then fails with EPIPE instead of ending the process.
void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

std::variant<TcpSocket, std::string> TcpSocket::connect(std::string_view address) {
  sockaddr_in addr{};
  if (!parse_ipv4_address(address, addr)) return std::string("invalid socket address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error_text(errno);
  TcpSocket sock(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return os_error_text(errno);
  return sock;
}

std::variant<TcpSocket, std::string> TcpSocket::duplicate() const {
  // The copy is numbered 3 or above with close-on-exec set, so it never takes the place of
  // standard input, output or error.
  int fd = ::fcntl(socket_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return os_error_text(errno);
  return TcpSocket(fd);
}

bool TcpSocket::set_timeouts(uint32_t recv_ms, uint32_t send_ms) {
  auto to_timeval = [](uint32_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // 2500 ms becomes 2 s and 500000 µs; 0 ms gives a zero timeval, which means no timeout.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
  };
  timeval r = to_timeval(recv_ms), s = to_timeval(send_ms);
  bool ok = ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0;
  // The send option is set even when the receive option failed; the result is true only when both
  // took.
  ok = ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) == 0 && ok;
  return ok;
}

std::optional<std::string> TcpSocket::send_all(std::initializer_list<std::string_view> parts) {
  const int fd = socket_;
  return write_parts(parts, [fd](const iovec* iov, size_t count) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  });
}

ReadResult TcpSocket::recv_some(char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::recv(socket_, buf, cap, 0);
    if (n > 0) return {ReadResult::Kind::Data, static_cast<size_t>(n), {}};
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // ESHUTDOWN is reported as end of stream, like a zero-byte read.
    if (errno == ESHUTDOWN) return {};
    // When a receive timeout set by set_timeouts passes, recv fails with EAGAIN or EWOULDBLOCK;
    // this is reported as TimedOut, keeping the error's details.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ReadResult r = error_result(errno);
      r.kind = ReadResult::Kind::TimedOut;
      return r;
    }
    return error_result(errno);
  }
}

void TcpSocket::shutdown_both() {
  // Both directions are shut but the descriptor stays open until close.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void TcpSocket::close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = kNoSocket;
}

}  // namespace platform
