// The bridge alone against socat: the same traffic through `ombrix-service` in bridge mode
// (native-messaging frames on its pipes) and through `socat -b 1048576 STDIO TCP:127.0.0.1:17374`
// (plain lines on its pipes), both to the C echo server on 127.0.0.1:17374 in place of the service,
// in interleaved rounds:
//   - 1 MiB messages: one frame of 1,048,576 bytes in, the same bytes back (time and relay CPU per
//     round trip, throughput each way);
//   - small messages: a hello.ping line in and back.
//
// Takes port 17374: run it in a network namespace of its own (see bench/README.md).
//   OMBRIX_SERVICE_EXE     the executable (default: the one of this build)
//   OMBRIX_SERVICE_BEFORE  an older executable measured beside it (optional)
//   OMBRIX_BENCH_ROUNDS    rounds (default 5)
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "bench_support.h"
#include "frames.h"
#include "platform/process.h"
#include "platform/stream.h"

using namespace bench;
using frame_test::frame;

namespace {

void read_exact(platform::StreamHandle& stream, char* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    auto r = stream.read(buf + got, n - got);
    if (r.kind != platform::ReadResult::Kind::Data) throw std::runtime_error("relay ended");
    got += r.bytes;
  }
}

// A relay process, killed when the object goes. The measured loop reads and writes its pipes with
// plain blocking calls (harness::Process polls before every read).
class Relay {
 public:
  explicit Relay(const platform::SpawnOptions& o) {
    auto [child, error] = platform::spawn(o);
    if (!child) throw std::runtime_error("cannot start " + o.program.string() + ": " + error);
    p_ = std::move(*child);
  }
  ~Relay() {
    p_.in.close();
    p_.out.close();
    p_.kill();
    p_.wait();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int pid() const { return p_.id(); }
  platform::StreamHandle& in() { return p_.in; }
  platform::StreamHandle& out() { return p_.out; }

 private:
  platform::ChildProcess p_;
};

// A relay with pipes on its standard input and output; `env` holds "K=V" entries set over ours.
std::unique_ptr<Relay> start_relay(const fs::path& program, std::vector<std::string> args,
                                   const std::vector<std::string>& env) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    o.env_set.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  o.in = o.out = platform::StdStream::Pipe;
  o.err = platform::StdStream::Null;
  return std::make_unique<Relay>(o);
}

struct Timing {
  double ms_per_round_trip = 0;
  double cpu_ms_per_round_trip = 0;
};

// Sends `request` and reads `reply_bytes` back, `count` times after a warm-up; a large request is
// written from a thread of its own, so a relay that forwards while it reads never blocks on us.
Timing round_trips(Relay& relay, const std::string& request, size_t reply_bytes, int count) {
  std::vector<char> reply(reply_bytes);
  auto send = [&] {
    if (relay.in().write_all({request})) throw std::runtime_error("write failed");
  };
  auto once = [&] {
    if (request.size() <= 4096) {  // fits the pipe: written at once
      send();
      read_exact(relay.out(), reply.data(), reply.size());
      return;
    }
    std::thread writer(send);
    read_exact(relay.out(), reply.data(), reply.size());
    writer.join();
  };
  for (int i = 0; i < 3; ++i) once();
  uint64_t cpu0 = cpu_ns(relay.pid());
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) once();
  Timing t;
  t.ms_per_round_trip = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / count;
  t.cpu_ms_per_round_trip = static_cast<double>(cpu_ns(relay.pid()) - cpu0) / 1e6 / count;
  return t;
}

struct Subject {
  std::string name;
  std::function<std::unique_ptr<Relay>()> start;
  bool frames;  // native-messaging frames (the bridge) or plain lines (socat)
};

}  // namespace

int main() {
  require_own_network();
  int rounds = 5;
  if (const char* r = std::getenv("OMBRIX_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));

  Echo echo(17374, 1, 1 << 20);  // the service's port, served by the plain echo
  harness::TempHome home;        // the bridge's log goes here
  const auto env = home.env({{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  auto bridge = [&env](fs::path exe) {
    return [exe, &env] { return start_relay(exe, {"chrome-extension://bench/"}, env); };
  };
  std::vector<Subject> subjects{{"bridge", bridge(service_exe()), true}};
  if (const char* before = std::getenv("OMBRIX_SERVICE_BEFORE")) subjects.push_back({"bridge before", bridge(before), true});
  subjects.push_back({"socat -b 1048576",
                      [] { return start_relay("/usr/bin/socat", {"-b", "1048576", "STDIO", "TCP:127.0.0.1:17374"}, {}); },
                      false});

  // A JSON-like message of exactly 1 MiB, and a ping.
  const std::string head = R"({"v":1,"type":"hello.ping","id":"big","data":{"pad":")", tail = R"("}})";
  const std::string big = head + std::string((1 << 20) - head.size() - tail.size(), 'x') + tail;
  const std::string ping = R"({"v":1,"type":"hello.ping","id":"bench"})";

  std::map<std::string, std::vector<Timing>> big_t, ping_t;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& s : subjects) {
      auto relay = s.start();
      Timing b = s.frames ? round_trips(*relay, frame(big), 4 + big.size(), 40)
                          : round_trips(*relay, big + "\n", big.size() + 1, 40);
      Timing p = s.frames ? round_trips(*relay, frame(ping), 4 + ping.size(), 2000)
                          : round_trips(*relay, ping + "\n", ping.size() + 1, 2000);
      big_t[s.name].push_back(b);
      ping_t[s.name].push_back(p);
      std::printf("round %d  %-18s 1 MiB: %6.2f ms per round trip, %5.2f ms CPU   ping: %6.1f us, %5.1f us CPU\n",
                  round + 1, s.name.c_str(), b.ms_per_round_trip, b.cpu_ms_per_round_trip, p.ms_per_round_trip * 1000,
                  p.cpu_ms_per_round_trip * 1000);
      std::fflush(stdout);
    }
  }

  auto med = [](const std::vector<Timing>& v, double Timing::*f) {
    std::vector<double> x;
    for (const auto& t : v) x.push_back(t.*f);
    return median(x);
  };
  const std::string peer = subjects.back().name;
  std::printf("\nmedians of %d rounds\n\n", rounds);
  std::printf("| subject | 1 MiB round trip | MiB/s each way | relay CPU per 1 MiB round trip | ping round trip |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& s : subjects) {
    double ms = med(big_t[s.name], &Timing::ms_per_round_trip);
    std::printf("| %s | %.2f ms | %.0f | %.2f ms | %.1f µs |\n", s.name.c_str(), ms, 1000.0 / ms,
                med(big_t[s.name], &Timing::cpu_ms_per_round_trip), med(ping_t[s.name], &Timing::ms_per_round_trip) * 1000);
  }
  std::printf("\n");
  for (const auto& s : subjects) {
    if (s.name == peer) continue;
    std::vector<double> tput, cpu, lat;
    for (int r = 0; r < rounds; ++r) {
      tput.push_back(big_t[peer][r].ms_per_round_trip / big_t[s.name][r].ms_per_round_trip);
      cpu.push_back(big_t[s.name][r].cpu_ms_per_round_trip / big_t[peer][r].cpu_ms_per_round_trip);
      lat.push_back(ping_t[s.name][r].ms_per_round_trip / ping_t[peer][r].ms_per_round_trip);
    }
    std::printf("%s: 1 MiB throughput %.2fx socat's (target >= 0.7), CPU %.2fx socat's; ping round trip %.2fx socat's\n",
                s.name.c_str(), median(tput), median(cpu), median(lat));
  }
  return 0;
}
