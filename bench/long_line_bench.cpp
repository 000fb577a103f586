// Long lines on the local TCP service, measured beside plain peers in one run:
//   - peak memory (growth of VmHWM) of a fresh service reading one line of 1, 8 and 64 MiB, as a
//     multiple of the line's own size: a valid hello.ping whose bulk is an array under a key the
//     envelope does not have, and a hello.ping with a value nested that deep under such a key;
//   - hello.ping round trips per second on one connection while 32 other connections send such
//     lines of 1 and 8 MiB without pause, as a fraction of the same with no other connection.
// Takes port 17374: run it in a network namespace of its own (see bench/README.md).
//   OMBRIX_SERVICE_EXE     the service to measure (default: the one of this build)
//   OMBRIX_SERVICE_BEFORE  an older service measured beside it, on the memory rows up to 8 MiB only
//                          (an older reader may need 70 times the line)
//   OMBRIX_BENCH_ROUNDS    rounds (default 3)
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "bench_support.h"

using namespace bench;

namespace {

constexpr unsigned short kPort = 17374;
constexpr size_t kMiB = 1u << 20;
const std::string kPing = "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"p\"}\n";

enum class Kind { Valid, Nested };
const char* kind_name(Kind k) { return k == Kind::Valid ? "valid, array under an unknown key" : "nested under an unknown key"; }

// One line of about `size` bytes, line feed included.
std::string make_line(Kind kind, size_t size) {
  std::string line = R"({"v":1,"type":"hello.ping","id":"big","skip":)";
  if (kind == Kind::Valid) {
    line += '[';
    while (line.size() + 40 < size) line += R"({"k":[1,2.5,"ab",true,null]},)";
    line += "0]";
  } else {
    const size_t depth = (size - line.size() - 2) / 2;
    line.append(depth, '[');
    line.append(depth, ']');
  }
  line += "}\n";
  return line;
}

// Sends all of `bytes`; false when the peer went away.
bool send_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads until a line feed has arrived; false when the peer went away.
bool read_reply(int fd, std::string& pending) {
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

struct Peak {
  double growth_mib = 0;
  bool answered = false;
};

// A fresh service reads one line; how far its peak resident size grew.
Peak peak_of_one_line(const fs::path& exe, const std::string& line) {
  Service service(exe);
  int fd = connect_loopback(kPort);
  std::string pending;
  if (fd < 0 || !send_all(fd, kPing) || !read_reply(fd, pending)) throw std::runtime_error("no pong at rest");
  const uint64_t before = status_kib(service.child.pid(), "VmHWM");
  Peak p;
  p.answered = send_all(fd, line) && read_reply(fd, pending);
  std::this_thread::sleep_for(200ms);
  p.growth_mib = static_cast<double>(status_kib(service.child.pid(), "VmHWM") - before) / 1024.0;
  ::close(fd);
  return p;
}

// Round trips per second on one connection for two seconds, while `loaders` connections send
// `line` again and again (each waits for its reply before the next).
double pings_per_second(const fs::path& exe, const std::string* line, int loaders) {
  Service service(exe);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < loaders; ++i) {
    threads.emplace_back([&] {
      int fd = connect_loopback(kPort);
      std::string pending;
      while (!stop && fd >= 0 && send_all(fd, *line) && read_reply(fd, pending)) {
      }
      if (fd >= 0) ::close(fd);
    });
  }
  int fd = connect_loopback(kPort);
  if (fd < 0) throw std::runtime_error("cannot connect");
  std::string pending;
  uint64_t pongs = 0;
  auto t0 = Clock::now(), start = t0 + 500ms, end = start + 2s;
  for (auto now = t0; now < end; now = Clock::now()) {
    if (!send_all(fd, kPing) || !read_reply(fd, pending)) throw std::runtime_error("ping connection lost");
    if (now >= start) ++pongs;
  }
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  for (auto& t : threads) t.join();
  return static_cast<double>(pongs) / 2.0;
}

}  // namespace

int main() {
  require_own_network();
  raise_open_files();
  int rounds = 3;
  if (const char* r = std::getenv("OMBRIX_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<std::pair<std::string, fs::path>> services{{"service", service_exe()}};
  if (const char* before = std::getenv("OMBRIX_SERVICE_BEFORE")) services.push_back({"service before", before});

  const Kind kinds[] = {Kind::Valid, Kind::Nested};
  std::map<std::string, std::vector<double>> growth;  // "service|kind|MiB" -> per round
  std::map<std::string, int> unanswered;
  std::map<std::string, std::vector<double>> rate;  // "kind|MiB" or "quiet" -> per round
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [name, exe] : services) {
      for (Kind kind : kinds) {
        for (size_t mib : {1, 8, 64}) {
          if (name != "service" && mib > 8) continue;
          const std::string line = make_line(kind, mib * kMiB);
          Peak p = peak_of_one_line(exe, line);
          const std::string key = name + "|" + kind_name(kind) + "|" + std::to_string(mib);
          growth[key].push_back(p.growth_mib / (static_cast<double>(line.size()) / kMiB));
          if (!p.answered) ++unanswered[key];
          std::printf("round %d  %-14s %-34s %2zu MiB: peak +%.1f MiB%s\n", round + 1, name.c_str(), kind_name(kind),
                      mib, p.growth_mib, p.answered ? "" : " (no reply: the connection was ended)");
          std::fflush(stdout);
        }
      }
    }
    rate["quiet"].push_back(pings_per_second(service_exe(), nullptr, 0));
    std::printf("round %d  pings/s with no other connection: %.0f\n", round + 1, rate["quiet"].back());
    for (Kind kind : kinds) {
      for (size_t mib : {1, 8}) {
        const std::string line = make_line(kind, mib * kMiB);
        const std::string key = std::string(kind_name(kind)) + "|" + std::to_string(mib);
        rate[key].push_back(pings_per_second(service_exe(), &line, 32));
        std::printf("round %d  pings/s while 32 connections send %zu MiB lines, %s: %.0f\n", round + 1, mib,
                    kind_name(kind), rate[key].back());
        std::fflush(stdout);
      }
    }
  }

  std::printf("\nmedians of %d rounds\n\n| subject | line | 1 MiB | 8 MiB | 64 MiB |\n|---|---|---|---|---|\n", rounds);
  for (const auto& [name, exe] : services) {
    for (Kind kind : kinds) {
      std::printf("| %s | %s |", name.c_str(), kind_name(kind));
      for (size_t mib : {1, 8, 64}) {
        const std::string key = name + "|" + kind_name(kind) + "|" + std::to_string(mib);
        if (!growth.count(key)) {
          std::printf(" (not run) |");
          continue;
        }
        std::printf(" %.2fx the line%s |", median(growth[key]), unanswered[key] ? ", no reply" : "");
      }
      std::printf("\n");
    }
  }
  const double quiet = median(rate["quiet"]);
  std::printf("\n| 32 connections sending | 1 MiB lines | 8 MiB lines |\n|---|---|---|\n");
  for (Kind kind : kinds) {
    std::printf("| %s |", kind_name(kind));
    for (size_t mib : {1, 8}) {
      std::vector<double> ratios;
      const auto& loaded = rate[std::string(kind_name(kind)) + "|" + std::to_string(mib)];
      for (int r = 0; r < rounds; ++r) ratios.push_back(loaded[r] / rate["quiet"][r]);
      std::printf(" %.0f pings/s, %.2fx |", median(loaded), median(ratios));
    }
    std::printf("\n");
  }
  std::printf("\n(the peer: %.0f pings/s on one connection with no other connection)\n", quiet);
  return 0;
}
