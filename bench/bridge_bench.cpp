// The bridge's own cost: the same traffic to the same running service, once through
// `ombrix-service` in bridge mode (native-messaging frames on its pipes) and once through
// `socat STDIO TCP:127.0.0.1:17374` (plain lines on its pipes).
//
// Takes the service port: run it in a network namespace of its own, e.g.
//   unshare -n sh -c 'ip link set lo up && build/bench/bridge_bench'
// OMBRIX_SERVICE_EXE names the executable (default: ../ombrix-service beside this program).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/stream.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path service_exe() {
  if (const char* e = std::getenv("OMBRIX_SERVICE_EXE")) return e;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "ombrix-service";
}

std::string frame(std::string_view payload) {
  auto n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return out.append(payload);
}

void read_exact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = platform::read_fd(fd, buf + got, n - got);
    if (r.kind != platform::ReadResult::Kind::Data) throw std::runtime_error("relay ended");
    got += r.bytes;
  }
}

// A child with pipes on stdin and stdout.
struct Relay {
  platform::SpawnedProcess p;
  std::string pending;  // bytes read past the last line (socat)

  Relay(const fs::path& program, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> env) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env_set = std::move(env);
    o.in = o.out = platform::StdStream::Pipe;
    o.err = platform::StdStream::Null;
    auto [child, error] = platform::spawn(o);
    if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + error);
    p = *child;
  }
  ~Relay() {
    platform::close_fd(p.stdin_fd);
    platform::close_fd(p.stdout_fd);
    ::kill(p.pid, SIGKILL);
    platform::wait_process(p.pid);
  }
  void write(std::string_view bytes) {
    if (platform::write_all_fd(p.stdin_fd, {bytes})) throw std::runtime_error("write failed");
  }
  std::string read_frame() {
    unsigned char h[4];
    read_exact(p.stdout_fd, reinterpret_cast<char*>(h), 4);
    size_t n = h[0] | h[1] << 8 | h[2] << 16 | static_cast<size_t>(h[3]) << 24;
    std::string payload(n, '\0');
    read_exact(p.stdout_fd, payload.data(), n);
    return payload;
  }
  std::string read_line() {
    char buf[8192];
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      auto r = platform::read_fd(p.stdout_fd, buf, sizeof buf);
      if (r.kind != platform::ReadResult::Kind::Data) throw std::runtime_error("relay ended");
      pending.append(buf, r.bytes);
    }
  }
};

// One service for the whole run, in a private home.
struct Service {
  fs::path home;
  std::vector<std::pair<std::string, std::string>> env;
  int pid = -1;

  Service() {
    std::string templ = (fs::temp_directory_path() / "ombrix-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    home = templ;
    for (const char* sub : {"appdata", "localappdata", "tmp", "home", "xdg-config", "xdg-data", "xdg-runtime"})
      fs::create_directories(home / sub);
    fs::permissions(home / "xdg-runtime", fs::perms::owner_all);
    env = {{"APPDATA", (home / "appdata").string()},         {"LOCALAPPDATA", (home / "localappdata").string()},
           {"HOME", (home / "home").string()},               {"XDG_CONFIG_HOME", (home / "xdg-config").string()},
           {"XDG_DATA_HOME", (home / "xdg-data").string()},  {"XDG_RUNTIME_DIR", (home / "xdg-runtime").string()},
           {"TMPDIR", (home / "tmp").string()},              {"QT_QPA_PLATFORM", "offscreen"},
           {"OMBRIX_AGENT_CORE", "0"},                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    platform::SpawnOptions o;
    o.program = service_exe();
    o.env_set = env;
    o.in = o.out = o.err = platform::StdStream::Null;
    auto [child, error] = platform::spawn(o);
    if (!child) throw std::runtime_error("cannot start the service: " + error);
    pid = child->pid;
    fs::path log = home / "appdata" / "ombrix" / "service" / "service.log";
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find("listening on 127.0.0.1:17374") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the service did not start listening (is port 17374 taken? run under unshare -n)");
  }
  ~Service() {
    ::kill(pid, SIGKILL);
    platform::wait_process(pid);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Service& service() {
  static Service s;
  return s;
}

std::unique_ptr<Relay> start_bridge() {
  return std::make_unique<Relay>(service_exe(), std::vector<std::string>{"chrome-extension://bench/"}, service().env);
}

std::unique_ptr<Relay> start_socat() {
  return std::make_unique<Relay>("/usr/bin/socat", std::vector<std::string>{"STDIO", "TCP:127.0.0.1:17374"},
                                 service().env);
}

const std::string kPing = R"({"v":1,"type":"hello.ping","id":"bench"})";

// A hello.ping of exactly 1 MiB: the service parses it whole and answers with a short pong.
std::string big_ping() {
  std::string head = R"({"v":1,"type":"hello.ping","id":"big","data":{"pad":")";
  std::string tail = R"("}})";
  return head + std::string(1048576 - head.size() - tail.size(), 'x') + tail;
}

void BM_PingRoundTrip_Bridge(benchmark::State& state) {
  auto bridge = start_bridge();
  const std::string f = frame(kPing);
  for (auto _ : state) {
    bridge->write(f);
    benchmark::DoNotOptimize(bridge->read_frame());
  }
}

void BM_PingRoundTrip_Socat(benchmark::State& state) {
  auto socat = start_socat();
  const std::string line = kPing + "\n";
  for (auto _ : state) {
    socat->write(line);
    benchmark::DoNotOptimize(socat->read_line());
  }
}

void BM_OneMiBMessage_Bridge(benchmark::State& state) {
  auto bridge = start_bridge();
  const std::string f = frame(big_ping());
  for (auto _ : state) {
    bridge->write(f);
    benchmark::DoNotOptimize(bridge->read_frame());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1048576);
}

void BM_OneMiBMessage_Socat(benchmark::State& state) {
  auto socat = start_socat();
  const std::string line = big_ping() + "\n";
  for (auto _ : state) {
    socat->write(line);
    benchmark::DoNotOptimize(socat->read_line());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1048576);
}

BENCHMARK(BM_PingRoundTrip_Bridge)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingRoundTrip_Socat)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneMiBMessage_Bridge)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneMiBMessage_Socat)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
