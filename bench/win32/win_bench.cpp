// The Windows program under Wine beside plain Winsock peers built by the same toolchain and run
// under the same Wine, in interleaved rounds (tools/bench-windows.sh runs it):
//   - hello.ping round trip on one connection, the p50 of 2,000: the resident service
//     (ombrix-service.exe in tray mode) against winsock_echo;
//   - bridge start and relay: from starting the relay to the answer of its first message, the
//     median of 20 starts: ombrix-service.exe in bridge mode against plain_relay, both to
//     winsock_echo on the service's port.
//   win_bench SERVICE_EXE ECHO_EXE PLAIN_RELAY_EXE [ROUNDS]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kPing = R"({"v":1,"type":"hello.ping","id":"bench"})";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

platform::ChildProcess start(const fs::path& program, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env = {},
                             platform::StdStream pipes = platform::StdStream::Null) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env_set = std::move(env);
  o.in = o.out = pipes;
  o.err = platform::StdStream::Null;
  auto [child, error] = platform::spawn(o);
  if (!child) throw std::runtime_error("cannot start " + path_utf8(program) + ": " + error);
  return std::move(*child);
}

void stop(platform::ChildProcess& p) {
  p.in.close();
  p.out.close();
  (void)p.kill();
  (void)p.wait();
}

platform::TcpSocket connect_when_up(const std::string& address) {
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    auto r = platform::TcpSocket::connect(address);
    if (auto* s = std::get_if<platform::TcpSocket>(&r)) return std::move(*s);
  }
  throw std::runtime_error("nothing listens on " + address);
}

// The p50 of hello.ping round trips in microseconds, after a warm-up.
double ping_p50_us(const std::string& address) {
  platform::TcpSocket s = connect_when_up(address);
  std::vector<double> rtt;
  const std::string line = kPing + "\n";
  char buf[4096];
  for (int i = 0; i < 2200; ++i) {
    const auto t0 = Clock::now();
    if (s.send_all({line})) throw std::runtime_error("send failed");
    for (bool got = false; !got;) {
      auto r = s.recv_some(buf, sizeof buf);
      if (r.kind != platform::ReadResult::Kind::Data) throw std::runtime_error("connection ended");
      got = std::find(buf, buf + r.bytes, '\n') != buf + r.bytes;
    }
    if (i >= 200) rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return median(rtt);
}

std::string frame(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
}

// Milliseconds from starting the relay to the whole answer of its first message.
double start_and_relay_ms(const fs::path& program, std::vector<std::string> args,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  const auto t0 = Clock::now();
  platform::ChildProcess relay = start(program, std::move(args), env, platform::StdStream::Pipe);
  if (relay.in.write_all({frame(kPing)})) throw std::runtime_error("write failed");
  const size_t want = 4 + kPing.size();  // the echo sends the line back
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    auto r = relay.out.read(buf, std::min(sizeof buf, want - got.size()));
    if (r.kind != platform::ReadResult::Kind::Data) throw std::runtime_error("relay ended");
    got.append(buf, r.bytes);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  stop(relay);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: win_bench SERVICE_EXE ECHO_EXE PLAIN_RELAY_EXE [ROUNDS]\n");
    return 2;
  }
  const fs::path service = utf8_path(argv[1]), echo = utf8_path(argv[2]), plain = utf8_path(argv[3]);
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  // A private home: the service's data folder, log and registrations stay in it.
  const fs::path home = platform::temp_dir() / ("ombrix-bench-" + std::to_string(GetCurrentProcessId()));
  for (const char* sub : {"Roaming", "Local", "Temp"}) fs::create_directories(home / sub);
  const std::string root = path_utf8(home);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"APPDATA", root + "\\Roaming"}, {"LOCALAPPDATA", root + "\\Local"}, {"TEMP", root + "\\Temp"},
      {"TMP", root + "\\Temp"}, {"OMBRIX_AGENT_CORE", "0"}};

  std::map<std::string, std::vector<double>> figures;
  try {
    for (int round = 1; round <= rounds; ++round) {
      // Ping: the service on its port, the echo on the next one.
      platform::ChildProcess svc = start(service, {}, env);
      platform::ChildProcess peer = start(echo, {"17375"});
      const double service_us = ping_p50_us("127.0.0.1:17374"), echo_us = ping_p50_us("127.0.0.1:17375");
      stop(svc);
      stop(peer);
      // Bridge start: both relays to the echo on the service's port.
      peer = start(echo, {"17374"});
      (void)connect_when_up("127.0.0.1:17374");
      std::vector<double> bridge_ms, plain_ms;
      for (int i = 0; i < 20; ++i) {
        bridge_ms.push_back(start_and_relay_ms(service, {"chrome-extension://bench/"}, env));
        plain_ms.push_back(start_and_relay_ms(plain, {"17374"}, {}));
      }
      stop(peer);
      figures["ping service"].push_back(service_us);
      figures["ping echo"].push_back(echo_us);
      figures["ping ratio"].push_back(service_us / echo_us);
      figures["bridge"].push_back(median(bridge_ms));
      figures["plain relay"].push_back(median(plain_ms));
      figures["bridge ratio"].push_back(median(bridge_ms) / median(plain_ms));
      std::printf("round %d  ping p50: service %.1f us, echo %.1f us (%.2fx)   start and relay: bridge %.1f ms, "
                  "plain relay %.1f ms (%.2fx)\n",
                  round, service_us, echo_us, service_us / echo_us, median(bridge_ms), median(plain_ms),
                  median(bridge_ms) / median(plain_ms));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "win_bench: %s\n", e.what());
    return 1;
  }
  std::printf("\nmedians of %d rounds\n", rounds);
  std::printf("| figure | ombrix-service.exe | plain peer | ratio |\n|---|---|---|---|\n");
  std::printf("| hello.ping round trip, p50 | %.1f us | %.1f us (winsock_echo) | %.2fx |\n",
              median(figures["ping service"]), median(figures["ping echo"]), median(figures["ping ratio"]));
  std::printf("| start and first relayed message | %.1f ms | %.1f ms (plain_relay) | %.2fx |\n",
              median(figures["bridge"]), median(figures["plain relay"]), median(figures["bridge ratio"]));
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
