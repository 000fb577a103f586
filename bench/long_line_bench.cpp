// Long lines on the local TCP service, measured beside plain peers in one run:
//   - peak memory (growth of VmHWM) of a fresh service reading one line of 1, 8 and 64 MiB, as a
//     multiple of the line's own size: a valid hello.ping whose bulk is an array under a key the
//     envelope does not have, and a hello.ping with a value nested that deep under such a key;
//   - hello.ping round trips per second on one connection while 32 other connections send such
//     lines of 1 and 8 MiB without pause, as a fraction of the same with no other connection;
//   - resident memory (growth of VmRSS and VmHWM) of a fresh service while 40 connections each
//     hold an unfinished line of 15 MiB, beside the service's 64 MiB budget for such lines, and how
//     many of the connections the service closed to stay within it.
// Takes port 17374: run it in a network namespace of its own (see bench/README.md).
//   OMBRIX_SERVICE_EXE     the service to measure (default: the one of this build)
//   OMBRIX_SERVICE_BEFORE  an older service measured beside it, on the rows of lines up to 8 MiB
//                          (memory) and 1 MiB (pings) only: an older reader may need 40 times a line
//   OMBRIX_BENCH_ROUNDS    rounds (default 3)
#include <fcntl.h>

#include <atomic>
#include <cerrno>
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
  const size_t before = harness::peak_resident_kib(service.pid());
  Peak p;
  p.answered = send_all(fd, line) && read_reply(fd, pending);
  std::this_thread::sleep_for(200ms);
  p.growth_mib = static_cast<double>(harness::peak_resident_kib(service.pid()) - before) / 1024.0;
  ::close(fd);
  return p;
}

// A connection whose reads give up after `timeout` (a service that no longer answers).
int connect_with_timeout(std::chrono::seconds timeout) {
  int fd = connect_loopback(kPort);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Round trips per second on one connection for two seconds, while `loaders` connections send
// `line` again and again (each waits for its reply before the next); -1 when a ping went
// unanswered for 10 s or its connection was lost.
double pings_per_second(const fs::path& exe, const std::string* line, int loaders) {
  Service service(exe);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < loaders; ++i) {
    threads.emplace_back([&] {
      int fd = connect_with_timeout(10s);
      std::string pending;
      while (!stop && fd >= 0 && send_all(fd, *line) && read_reply(fd, pending)) {
      }
      if (fd >= 0) ::close(fd);
    });
  }
  int fd = connect_with_timeout(10s);
  std::string pending;
  uint64_t pongs = 0;
  bool lost = fd < 0;
  auto t0 = Clock::now(), start = t0 + 500ms, end = start + 2s;
  for (auto now = t0; !lost && now < end; now = Clock::now()) {
    lost = !send_all(fd, kPing) || !read_reply(fd, pending);
    if (now >= start) ++pongs;
  }
  stop = true;
  if (fd >= 0) ::close(fd);
  for (auto& t : threads) t.join();
  return lost ? -1 : static_cast<double>(pongs) / 2.0;
}

struct Held {
  double rss_mib = 0, peak_mib = 0;
  int closed = 0;
};

// A fresh service while `peers` connections each send `bytes` of a line and no line feed.
Held unfinished_lines(const fs::path& exe, int peers, size_t bytes) {
  Service service(exe);
  int probe = connect_loopback(kPort);
  std::string pending;
  if (probe < 0 || !send_all(probe, kPing) || !read_reply(probe, pending)) throw std::runtime_error("no pong at rest");
  const size_t rss0 = harness::status_kib(service.pid(), "VmRSS"), peak0 = harness::peak_resident_kib(service.pid());
  const std::string head = R"({"v":1,"type":"hello.ping","id":"u","skip":")";
  const std::string line = head + std::string(bytes - head.size(), 'x');
  std::vector<int> fds;
  for (int i = 0; i < peers; ++i) {
    int fd = connect_with_timeout(10s);
    if (fd >= 0) send_all(fd, line);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  Held h;
  h.rss_mib = static_cast<double>(harness::status_kib(service.pid(), "VmRSS") - rss0) / 1024.0;
  h.peak_mib = static_cast<double>(harness::peak_resident_kib(service.pid()) - peak0) / 1024.0;
  for (int fd : fds) {
    char c;
    if (fd < 0) {
      ++h.closed;
      continue;
    }
    // A connection the service closed reads as ended or reset at once; a held one has nothing yet.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++h.closed;
    ::close(fd);
  }
  ::close(probe);
  return h;
}

}  // namespace

int main() {
  require_own_network();
  platform::raise_open_file_limit();
  int rounds = 3;
  if (const char* r = std::getenv("OMBRIX_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<std::pair<std::string, fs::path>> services{{"service", service_exe()}};
  if (const char* before = std::getenv("OMBRIX_SERVICE_BEFORE")) services.push_back({"service before", before});

  const Kind kinds[] = {Kind::Valid, Kind::Nested};
  std::map<std::string, std::vector<double>> growth;  // "service|kind|MiB" -> per round
  std::map<std::string, int> unanswered;
  std::map<std::string, std::vector<double>> rate;  // "service|kind|MiB" or "service|quiet" -> per round
  constexpr int kHolders = 40;
  constexpr size_t kHeldBytes = 15 * kMiB;
  constexpr double kBudgetMib = 64;
  std::map<std::string, std::vector<Held>> held;  // service -> per round
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [name, exe] : services) {
      held[name].push_back(unfinished_lines(exe, kHolders, kHeldBytes));
      const Held& h = held[name].back();
      std::printf("round %d  %-14s %d connections holding 15 MiB unfinished: RSS +%.1f MiB, peak +%.1f MiB, %d closed\n",
                  round + 1, name.c_str(), kHolders, h.rss_mib, h.peak_mib, h.closed);
      std::fflush(stdout);
    }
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
    for (const auto& [name, exe] : services) {
      rate[name + "|quiet"].push_back(pings_per_second(exe, nullptr, 0));
      std::printf("round %d  %-14s pings/s with no other connection: %.0f\n", round + 1, name.c_str(),
                  rate[name + "|quiet"].back());
      for (Kind kind : kinds) {
        for (size_t mib : {1, 8}) {
          if (name != "service" && mib > 1) continue;
          const std::string line = make_line(kind, mib * kMiB);
          const std::string key = name + "|" + kind_name(kind) + "|" + std::to_string(mib);
          rate[key].push_back(pings_per_second(exe, &line, 32));
          std::printf("round %d  %-14s pings/s while 32 connections send %zu MiB lines, %s: %.0f%s\n", round + 1,
                      name.c_str(), mib, kind_name(kind), rate[key].back(),
                      rate[key].back() < 0 ? " (a ping went unanswered for 10 s)" : "");
          std::fflush(stdout);
        }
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
  std::printf("\n| subject | 32 connections sending | 1 MiB lines | 8 MiB lines |\n|---|---|---|---|\n");
  for (const auto& [name, exe] : services) {
    const auto& quiet = rate[name + "|quiet"];
    for (Kind kind : kinds) {
      std::printf("| %s | %s |", name.c_str(), kind_name(kind));
      for (size_t mib : {1, 8}) {
        const std::string key = name + "|" + kind_name(kind) + "|" + std::to_string(mib);
        if (!rate.count(key)) {
          std::printf(" (not run) |");
          continue;
        }
        std::vector<double> answered, ratios;
        for (int r = 0; r < rounds; ++r) {
          if (rate[key][r] < 0 || quiet[r] <= 0) continue;
          answered.push_back(rate[key][r]);
          ratios.push_back(rate[key][r] / quiet[r]);
        }
        if (answered.empty()) std::printf(" a ping went unanswered in every round |");
        else std::printf(" %.0f pings/s, %.2fx%s |", median(answered), median(ratios),
                         answered.size() < static_cast<size_t>(rounds) ? " (other rounds: a ping unanswered)" : "");
      }
      std::printf("\n");
    }
    std::printf("(the peer of %s: %.0f pings/s on one connection with no other connection)\n", name.c_str(),
                median(quiet));
  }
  std::printf("\n| subject | %d connections × 15 MiB unfinished (%.0f MiB sent) | RSS growth | / 64 MiB budget | "
              "peak growth | / budget | connections closed |\n|---|---|---|---|---|---|---|\n",
              kHolders, kHolders * 15.0);
  for (const auto& [name, rows] : held) {
    std::vector<double> rss, peak, closed;
    for (const Held& h : rows) {
      rss.push_back(h.rss_mib);
      peak.push_back(h.peak_mib);
      closed.push_back(h.closed);
    }
    std::printf("| %s | | %.1f MiB | %.2fx | %.1f MiB | %.2fx | %.0f |\n", name.c_str(), median(rss),
                median(rss) / kBudgetMib, median(peak), median(peak) / kBudgetMib, median(closed));
  }
  return 0;
}
