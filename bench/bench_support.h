// Shared by the network benchmarks: the programs under test and their peers, private homes,
// loopback clients and what /proc says about a process (CPU time, resident memory).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/resources.h"
#include "platform/stream.h"

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

inline fs::path bench_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

// The service binary: OMBRIX_SERVICE_EXE, else the one of this build.
inline fs::path service_exe() {
  if (const char* e = std::getenv("OMBRIX_SERVICE_EXE")) return e;
  return bench_dir().parent_path() / "ombrix-service";
}

// A peer built beside the benchmarks (epoll_echo).
inline fs::path peer_exe(const std::string& name) { return bench_dir() / name; }

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// CPU time of every thread of the process so far, in nanoseconds.
inline uint64_t cpu_ns(int pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(slurp(task.path() / "schedstat"));
    uint64_t ns = 0;
    in >> ns;
    total += ns;
  }
  return total;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
inline uint64_t status_kib(int pid, const std::string& field) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size() + 1));
}


// A connected blocking loopback socket (TCP_NODELAY), or -1.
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

inline bool wait_listening(unsigned short port, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

// A child process, killed and reaped when the object goes.
class Child {
 public:
  explicit Child(platform::SpawnOptions o) {
    auto [child, error] = platform::spawn(o);
    if (!child) throw std::runtime_error("cannot start " + o.program.string() + ": " + error);
    p_ = *child;
  }
  ~Child() {
    platform::close_fd(p_.stdin_fd);
    platform::close_fd(p_.stdout_fd);
    ::kill(p_.pid, SIGKILL);
    platform::wait_process(p_.pid);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return p_.pid; }
  int stdin_fd() const { return p_.stdin_fd; }
  int stdout_fd() const { return p_.stdout_fd; }

 private:
  platform::SpawnedProcess p_;
};

// A private home for a service (removed at the end) and the environment that points at it.
class Home {
 public:
  Home() {
    std::string templ = (fs::temp_directory_path() / "ombrix-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    root_ = templ;
    for (const char* sub : {"appdata", "localappdata", "tmp", "home", "xdg-config", "xdg-data", "xdg-runtime"})
      fs::create_directories(root_ / sub);
    fs::permissions(root_ / "xdg-runtime", fs::perms::owner_all);
    env_ = {{"APPDATA", (root_ / "appdata").string()},        {"LOCALAPPDATA", (root_ / "localappdata").string()},
            {"HOME", (root_ / "home").string()},              {"XDG_CONFIG_HOME", (root_ / "xdg-config").string()},
            {"XDG_DATA_HOME", (root_ / "xdg-data").string()}, {"XDG_RUNTIME_DIR", (root_ / "xdg-runtime").string()},
            {"TMPDIR", (root_ / "tmp").string()},             {"QT_QPA_PLATFORM", "offscreen"},
            {"OMBRIX_AGENT_CORE", "0"},                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  const Env& env() const { return env_; }
  fs::path log() const { return root_ / "appdata" / "ombrix" / "service" / "service.log"; }

 private:
  fs::path root_;
  Env env_;
};

inline platform::SpawnOptions quiet(fs::path program, std::vector<std::string> args = {}, Env env = {}) {
  platform::SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.env_set = std::move(env);
  o.in = o.out = o.err = platform::StdStream::Null;
  return o;
}

// The resident service in a home of its own, listening on 127.0.0.1:17374.
struct Service {
  explicit Service(const fs::path& exe) : child(quiet(exe, {}, home.env())) {
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
      if (slurp(home.log()).find("listening on 127.0.0.1:17374") != std::string::npos) return;
    throw std::runtime_error("the service did not start listening (is port 17374 taken? run under unshare -n)");
  }
  Home home;
  Child child;
};

// The C echo peer on `port` with `threads` loops and per-connection buffers of `buffer` bytes.
struct Echo {
  Echo(unsigned short port, int threads, size_t buffer = 8192)
      : child(quiet(peer_exe("epoll_echo"), {std::to_string(port), std::to_string(threads), std::to_string(buffer)})) {
    if (!wait_listening(port, 5s)) throw std::runtime_error("epoll_echo did not start");
  }
  Child child;
};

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
