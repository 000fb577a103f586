// The plain peer of the Windows benchmark's ping: a blocking Winsock echo server on 127.0.0.1, one
// thread a connection, whatever a peer sends written back as it arrives.
//   winsock_echo PORT      (prints "ready" once it listens)
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0)
    return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    SOCKET peer = accept(listener, nullptr, nullptr);
    if (peer == INVALID_SOCKET) continue;
    std::thread([peer] {
      BOOL on = TRUE;
      setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      char buf[8192];
      for (int n; (n = recv(peer, buf, sizeof buf, 0)) > 0;)
        for (int sent = 0; sent < n;) {
          const int m = send(peer, buf + sent, n - sent, 0);
          if (m <= 0) break;
          sent += m;
        }
      closesocket(peer);
    }).detach();
  }
}
