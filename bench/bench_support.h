// Shared by the benchmarks: the programs under test and their peers, loopback clients for the
// measured loops and the CPU time a process has used. Private homes, child processes and the rest
// of what /proc says come from the integration tests' harness.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/resources.h"

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline fs::path bench_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

// The service binary: OMBRIX_SERVICE_EXE, else the one of this build.
inline fs::path service_exe() {
  if (const char* e = std::getenv("OMBRIX_SERVICE_EXE")) return e;
  return harness::service_exe();
}

// A peer built beside the benchmarks (epoll_echo).
inline fs::path peer_exe(const std::string& name) { return bench_dir() / name; }

// CPU time of every thread of the process so far, in nanoseconds.
inline uint64_t cpu_ns(int pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(harness::read_file(task.path() / "schedstat"));
    uint64_t ns = 0;
    in >> ns;
    total += ns;
  }
  return total;
}

// A connected blocking loopback socket (TCP_NODELAY), or -1. The measured loops send and receive
// on it directly: harness::Client polls before every read and leaves Nagle's algorithm on.
inline int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends all of `bytes`; false when the peer went away.
inline bool send_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads until a line feed has arrived and drops that line; false when the peer went away.
inline bool read_reply(int fd, std::string& pending) {
  char buf[4096];
  for (;;) {
    auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      pending.erase(0, nl + 1);
      return true;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

// The resident service `exe` in a private home of its own, listening on 127.0.0.1:17374; killed
// when the object goes. Its session bus is "disabled:", so it never goes looking for one; what it
// writes to its standard error is dropped.
struct Service {
  explicit Service(const fs::path& exe) : process(options(exe, home)) {
    if (!home.wait_for_log("listening on 127.0.0.1:17374", 20s))
      throw std::runtime_error("the service did not start listening (is port 17374 taken? run under unshare -n)");
  }
  static harness::Process::Options options(const fs::path& exe, const harness::TempHome& home) {
    harness::Process::Options o;
    o.program = exe;
    o.env = home.env({{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    o.discard_stderr = true;
    return o;
  }
  int pid() const { return process.pid(); }
  harness::TempHome home;
  harness::Process process;
};

// The C echo peer on `port` with `threads` loops and per-connection buffers of `buffer` bytes.
struct Echo {
  Echo(unsigned short port, int threads, size_t buffer = 8192) : process(options(port, threads, buffer)) {
    if (!harness::connect_when_up(5s, port)) throw std::runtime_error("epoll_echo did not start");
  }
  static harness::Process::Options options(unsigned short port, int threads, size_t buffer) {
    harness::Process::Options o;
    o.program = peer_exe("epoll_echo");
    o.args = {std::to_string(port), std::to_string(threads), std::to_string(buffer)};
    o.discard_stderr = true;
    return o;
  }
  harness::Process process;
};

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The figures of a run by name, one value per round, and every value of every figure printed.
inline std::map<std::string, std::vector<double>> figures;
inline void record(const std::string& name, double value) { figures[name].push_back(value); }
inline void print_all_rounds() {
  std::printf("\nall rounds:\n");
  for (const auto& [name, values] : figures) {
    std::printf("  %s:", name.c_str());
    for (double v : values) std::printf(" %.1f", v);
    std::printf("\n");
  }
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Refuses to run where port 17374 is shared with others.
inline void require_own_network(unsigned short port = 17374) {
  if (connect_loopback(port) >= 0) {
    std::fprintf(stderr, "something already listens on 127.0.0.1:%u; run this in its own network namespace "
                         "(unshare -n sh -c 'ip link set lo up && ...')\n", port);
    std::exit(1);
  }
}

}  // namespace bench
