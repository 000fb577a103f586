// Win32 backend of platform/stream.h: stream handles as HANDLEs (the standard streams, the pipes of
// child processes) and Winsock TCP client sockets.
#include "platform/stream.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/backend.h"
#include "platform/ipv4_address.h"
#include "platform/system.h"

namespace platform {

static_assert(std::is_same_v<NativeHandle, HANDLE> && std::is_same_v<NativeSocket, SOCKET>);
static_assert(kNoSocket == INVALID_SOCKET);

namespace {

// A standard handle of ours, borrowed; none when we have none.
StreamHandle standard_handle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE) h = nullptr;
  return StreamHandle(h, false);
}

// Winsock is started once for the process and never cleaned up (other threads may still use it).
int start_winsock() {
  static int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

// A socket of ours: overlapped-capable (blocking calls still block, and receive time-outs are only
// honoured on such sockets) and never inherited by child processes.
SOCKET new_socket(WSAPROTOCOL_INFOW* info) {
  return WSASocketW(info ? FROM_PROTOCOL_INFO : AF_INET, info ? FROM_PROTOCOL_INFO : SOCK_STREAM,
                    info ? FROM_PROTOCOL_INFO : IPPROTO_TCP, info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

ReadResult StreamHandle::read(char* buf, size_t cap) {
  if (!valid()) return error_result(ERROR_INVALID_HANDLE);
  DWORD n = 0;
  if (!ReadFile(native_handle(), buf, static_cast<DWORD>(std::min<size_t>(cap, 1u << 30)), &n, nullptr)) {
    const DWORD err = GetLastError();
    // The writing end of a pipe has gone: the end of the stream.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return {};
    return error_result(static_cast<int>(err));
  }
  if (n == 0) return {};
  return {ReadResult::Kind::Data, n, {}};
}

std::optional<std::string> StreamHandle::write_all(std::initializer_list<std::string_view> parts) {
  if (!valid()) return os_error_text(ERROR_INVALID_HANDLE);
  for (std::string_view part : parts) {
    while (!part.empty()) {
      DWORD written = 0;
      const auto size = static_cast<DWORD>(std::min<size_t>(part.size(), 1u << 30));
      if (!WriteFile(native_handle(), part.data(), size, &written, nullptr))
        return os_error_text(static_cast<int>(GetLastError()));
      part.remove_prefix(written);
    }
  }
  return std::nullopt;
}

void Handle::close() {
  if (owned_ && valid()) CloseHandle(native_);
  native_ = kNoHandle;
}

StreamHandle standard_input() { return standard_handle(STD_INPUT_HANDLE); }

StreamHandle standard_output() { return standard_handle(STD_OUTPUT_HANDLE); }

// Windows has no SIGPIPE: a write to a pipe without reader fails with an error already.
void ignore_broken_pipe_signal() {}

std::variant<TcpSocket, std::string> TcpSocket::connect(std::string_view address) {
  if (int rc = start_winsock()) return os_error_text(rc);
  sockaddr_in addr{};
  if (!parse_ipv4_address(address, addr)) return os_error_text(WSAEINVAL);
  SOCKET s = new_socket(nullptr);
  if (s == INVALID_SOCKET) return os_error_text(WSAGetLastError());
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    return os_error_text(err);
  }
  return TcpSocket(s);
}

std::variant<TcpSocket, std::string> TcpSocket::duplicate() const {
  // A plain duplicated handle is no socket to Winsock; WSADuplicateSocketW makes a real one.
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(socket_, GetCurrentProcessId(), &info) != 0) return os_error_text(WSAGetLastError());
  SOCKET s = new_socket(&info);
  if (s == INVALID_SOCKET) return os_error_text(WSAGetLastError());
  return TcpSocket(s);
}

bool TcpSocket::set_timeouts(uint32_t recv_ms, uint32_t send_ms) {
  const DWORD r = recv_ms, s = send_ms;
  return setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r) == 0 &&
         setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&s), sizeof s) == 0;
}

std::optional<std::string> TcpSocket::send_all(std::initializer_list<std::string_view> parts) {
  std::vector<WSABUF> bufs;
  for (std::string_view p : parts)
    if (!p.empty()) bufs.push_back({static_cast<ULONG>(p.size()), const_cast<char*>(p.data())});
  size_t first = 0;
  while (first < bufs.size()) {
    DWORD sent = 0;
    if (WSASend(socket_, bufs.data() + first, static_cast<DWORD>(bufs.size() - first), &sent, 0, nullptr,
                nullptr) != 0)
      return os_error_text(WSAGetLastError());
    size_t left = sent;
    while (first < bufs.size() && left >= bufs[first].len) {
      left -= bufs[first].len;
      ++first;
    }
    if (left > 0) {
      bufs[first].buf += left;
      bufs[first].len -= static_cast<ULONG>(left);
    }
  }
  return std::nullopt;
}

ReadResult TcpSocket::recv_some(char* buf, size_t cap) {
  const int n = ::recv(socket_, buf, static_cast<int>(std::min<size_t>(cap, 1u << 30)), 0);
  if (n > 0) return {ReadResult::Kind::Data, static_cast<size_t>(n), {}};
  if (n == 0) return {};
  const int err = WSAGetLastError();
  if (err == WSAETIMEDOUT) {
    ReadResult r = error_result(err);
    r.kind = ReadResult::Kind::TimedOut;
    return r;
  }
  if (err == WSAESHUTDOWN) return {};
  return error_result(err);
}

void TcpSocket::shutdown_both() {
  if (valid()) ::shutdown(socket_, SD_BOTH);
}

void TcpSocket::close() {
  if (valid()) closesocket(socket_);
  socket_ = kNoSocket;
}

}  // namespace platform
