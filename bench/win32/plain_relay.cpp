// The plain peer of the Windows benchmark's bridge start: what a native-messaging host must do at
// the least, written plainly. It connects to 127.0.0.1:PORT, sends each 4-byte-length frame of its
// standard input as one line and writes each line that comes back as one frame.
//   plain_relay PORT
#include <winsock2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

bool read_exact(HANDLE in, char* buf, DWORD n) {
  for (DWORD got = 0, m = 0; got < n; got += m)
    if (!ReadFile(in, buf + got, n - got, &m, nullptr) || m == 0) return false;
  return true;
}

bool write_all(HANDLE out, const char* buf, DWORD n) {
  for (DWORD put = 0, m = 0; put < n; put += m)
    if (!WriteFile(out, buf + put, n - put, &m, nullptr)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  std::thread([s] {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::string pending;
    char buf[8192];
    for (int n; (n = recv(s, buf, sizeof buf, 0)) > 0;) {
      pending.append(buf, n);
      for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
        const auto length = static_cast<uint32_t>(at);
        if (!write_all(out, reinterpret_cast<const char*>(&length), 4) || !write_all(out, pending.data(), length))
          ExitProcess(0);
      }
    }
    ExitProcess(0);
  }).detach();
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::vector<char> message;
  for (uint32_t length = 0; read_exact(in, reinterpret_cast<char*>(&length), 4) && length <= (1u << 20);) {
    message.resize(length + 1);
    if (!read_exact(in, message.data(), length)) break;
    message[length] = '\n';
    if (send(s, message.data(), static_cast<int>(length + 1), 0) != static_cast<int>(length + 1)) break;
  }
  ExitProcess(0);
}
