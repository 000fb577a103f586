// The local TCP service against plain epoll echo servers in C, measured side by side in one run:
//   - hello.ping round trip on one connection: p50 and CPU per ping (peer: a one-thread echo);
//   - pings per second over 100 connections, one ping in flight each (peer: an N-thread echo);
//   - memory per idle connection with 10,000 connections open, and what stays after they close.
// Subjects run one at a time, in interleaved rounds; the summary gives medians and ratios.
//
// Takes port 17374: run it in a network namespace of its own (see bench/README.md).
//   OMBRIX_SERVICE_EXE     the service to measure (default: the one of this build)
//   OMBRIX_SERVICE_BEFORE  an older service binary measured beside it (optional)
//   OMBRIX_BENCH_ROUNDS    rounds (default 5)
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "bench_support.h"

using namespace bench;

namespace {

// The trailing line feed ends the request; read_reply drops everything through one line feed, and
// many_connections counts each line feed it receives as one pong.
const std::string kPing = "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"b1\"}\n";
constexpr unsigned short kServicePort = 17374;
// The echo subjects listen on a port of their own; the service always takes 17374, which Service
// waits to see in its log.
constexpr unsigned short kEchoPort = 17375;

// Filled by three functions for one subject in one round: round-trip and CPU figures in
// microseconds, idle memory in bytes per connection, resident sizes in MiB.
struct Figures {
  double rtt_p50_us = 0;
  double cpu_per_ping_us = 0;
  double pings_per_s = 0;
  double idle_bytes_per_conn = 0;
  double rss_base_mib = 0, rss_open_mib = 0, rss_closed_mib = 0;
};

// Sends 2,000 warm-up pings and then 20,000 measured ones, one at a time. CPU is sampled when ping
// 2,000 starts, so warm-up work is excluded. cpu_ns gives nanoseconds, so 400,000,000 ns over
// 20,000 pings is 400,000,000 / 1000 / 20,000 = 20 µs per ping.
void one_connection(unsigned short port, int pid, Figures& f) {
  constexpr int kWarmUp = 2000, kPings = 20000;
  int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  std::string pending;
  std::vector<double> rtt;
  rtt.reserve(kPings);
  uint64_t cpu_before = 0;
  for (int i = 0; i < kWarmUp + kPings; ++i) {
    if (i == kWarmUp) cpu_before = cpu_ns(pid);
    auto t0 = Clock::now();
    // A send that writes less than the whole ping in one call is treated as a lost connection, the
    // same as a missing reply.
    if (::send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPing.size()) ||
        !read_reply(fd, pending))
      throw std::runtime_error("connection lost");
    // Each sample covers both the send and the wait for the reply line.
    if (i >= kWarmUp) rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.cpu_per_ping_us = static_cast<double>(cpu_ns(pid) - cpu_before) / 1000.0 / kPings;
  // With 20,000 samples, the median is the mean of the 10,000th and 10,001st sorted values.
  f.rtt_p50_us = median(rtt);
  ::close(fd);
}

// `connections` peers with one ping in flight each, served by `threads` client threads.
void many_connections(unsigned short port, Figures& f) {
  // Each of the 4 threads opens 100 / 4 = 25 connections; a failed connect is skipped, so fewer
  // than 100 may carry pings.
  constexpr int kConnections = 100, kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pongs{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<int> fds;
      for (int i = 0; i < kConnections / kThreads; ++i) {
        int fd = connect_loopback(port);
        if (fd < 0) continue;
        fds.push_back(fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        (void)::send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL);
      }
      std::map<int, std::string> pending;
      epoll_event events[64];
      char buf[4096];
      while (!stop) {
        // The 100 ms timeout lets the loop see stop within about that long, even when no replies
        // arrive.
        int n = ::epoll_wait(ep, events, 64, 100);
        for (int i = 0; i < n; ++i) {
          int fd = events[i].data.fd;
          ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r <= 0) continue;
          // A reply can arrive split across reads or joined with others, so each line feed is
          // counted and answered with the next ping. This keeps exactly one ping in flight per
          // connection.
          for (ssize_t k = 0; k < r; ++k) {
            if (buf[k] != '\n') continue;
            ++pongs;
            (void)::send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL);
          }
        }
      }
      for (int fd : fds) ::close(fd);
      ::close(ep);
    });
  }
  // Counting starts from a snapshot taken after the warm-up, not from zero.
  std::this_thread::sleep_for(300ms);  // warm up
  uint64_t start = pongs;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(2s);
  uint64_t end = pongs;
  // The elapsed time is measured rather than assumed to be 2 s. For example, 200,000 pongs in 2.0
  // s gives 100,000 pings/s.
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& c : clients) c.join();
  f.pings_per_s = static_cast<double>(end - start) / seconds;
}

// Each connection completes a ping before the next opens, so the service has accepted and set up
// every one before the "open" reading. The sleeps let the resident size settle before each
// reading.
void idle_connections(unsigned short port, int pid, Figures& f) {
  constexpr int kConnections = 10000;
  std::this_thread::sleep_for(300ms);
  uint64_t base = harness::status_kib(pid, "VmRSS");
  std::vector<int> fds;
  std::string pending;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) throw std::runtime_error("connect " + std::to_string(i) + ": " + std::strerror(errno));
    if (::send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL) < 0 || !read_reply(fd, pending))
      throw std::runtime_error("no reply on connection " + std::to_string(i));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  uint64_t open = harness::status_kib(pid, "VmRSS");
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(1500ms);
  uint64_t closed = harness::status_kib(pid, "VmRSS");
  // For example, 80,000 KiB of growth over 10,000 connections is 80,000 × 1024 / 10,000 = 8,192
  // bytes per connection.
  f.idle_bytes_per_conn = static_cast<double>(open - base) * 1024.0 / kConnections;
  f.rss_base_mib = base / 1024.0;
  f.rss_open_mib = open / 1024.0;
  f.rss_closed_mib = closed / 1024.0;
}

struct Subject {
  std::string name;
  // The shared_ptr<void> owns the Service or Echo object, and so the running process, until
  // measure returns.
  std::function<std::pair<std::shared_ptr<void>, int>()> start;  // (the running subject, its pid)
  unsigned short port;
};

// One fresh process per call runs all three measurements in this order, so the memory rows see a
// process that has already served the ping loads.
Figures measure(const Subject& s) {
  auto [running, pid] = s.start();
  Figures f;
  one_connection(s.port, pid, f);
  many_connections(s.port, f);
  idle_connections(s.port, pid, f);
  return f;
}

}  // namespace

int main() {
  require_own_network();
  platform::raise_open_file_limit();  // the clients of the memory rows need 10,000
  // Clamped to at least 2, so the N-thread echo never falls back to one thread when
  // hardware_concurrency reports 0 or 1.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  int rounds = 5;
  if (const char* r = std::getenv("OMBRIX_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));

  auto service = [](fs::path exe) {
    return [exe] {
      auto s = std::make_shared<Service>(exe);
      return std::pair<std::shared_ptr<void>, int>(s, s->pid());
    };
  };
  auto echo = [](int n) {
    return [n] {
      auto e = std::make_shared<Echo>(kEchoPort, n);
      return std::pair<std::shared_ptr<void>, int>(e, e->process.pid());
    };
  };
  // The order matters: the two echo subjects must come last, because their names are read back by
  // position as echo1 and echoN.
  std::vector<Subject> subjects{{"service", service(service_exe()), kServicePort}};
  if (const char* before = std::getenv("OMBRIX_SERVICE_BEFORE"))
    subjects.push_back({"service before", service(before), kServicePort});
  subjects.push_back({"epoll echo, 1 thread", echo(1), kEchoPort});
  subjects.push_back({"epoll echo, " + std::to_string(threads) + " threads", echo(static_cast<int>(threads)), kEchoPort});

  std::map<std::string, std::vector<Figures>> all;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& s : subjects) {
      Figures f = measure(s);
      all[s.name].push_back(f);
      std::printf("round %d  %-22s p50 %6.1f us  cpu/ping %6.1f us  %8.0f pings/s  %6.0f B/conn  rss %.0f -> %.0f -> %.0f MiB\n",
                  round + 1, s.name.c_str(), f.rtt_p50_us, f.cpu_per_ping_us, f.pings_per_s, f.idle_bytes_per_conn,
                  f.rss_base_mib, f.rss_open_mib, f.rss_closed_mib);
      std::fflush(stdout);
    }
  }

  // Takes the median over rounds of one Figures field, chosen by the pointer to member.
  auto med = [&](const std::string& name, double Figures::*field) {
    std::vector<double> v;
    for (const auto& f : all[name]) v.push_back(f.*field);
    return median(v);
  };
  const std::string echo1 = subjects[subjects.size() - 2].name, echoN = subjects.back().name;
  std::printf("\nmedians of %d rounds\n\n", rounds);
  std::printf("| subject | p50 1 conn | CPU per ping | pings/s, 100 conns | bytes per idle conn | RSS idle / 10k open / closed |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& s : subjects)
    std::printf("| %s | %.1f µs | %.1f µs | %.0f | %.0f | %.0f / %.0f / %.0f MiB |\n", s.name.c_str(),
                med(s.name, &Figures::rtt_p50_us), med(s.name, &Figures::cpu_per_ping_us),
                med(s.name, &Figures::pings_per_s), med(s.name, &Figures::idle_bytes_per_conn),
                med(s.name, &Figures::rss_base_mib), med(s.name, &Figures::rss_open_mib),
                med(s.name, &Figures::rss_closed_mib));
  std::printf("\nratios (medians of per-round ratios)\n\n");
  for (const auto& s : subjects) {
    // A prefix test, so both "service" and "service before" get ratio lines.
    if (s.name.rfind("service", 0) != 0) continue;
    std::vector<double> rtt, cpu, tput, mem;
    for (int r = 0; r < rounds; ++r) {
      const Figures& f = all[s.name][r];
      // Ratios are taken within each round, where the subjects ran back to back, and then the
      // median is taken. For example, 30 µs against 25 µs gives 1.2.
      rtt.push_back(f.rtt_p50_us / all[echo1][r].rtt_p50_us);
      cpu.push_back(f.cpu_per_ping_us / all[echo1][r].cpu_per_ping_us);
      tput.push_back(f.pings_per_s / all[echoN][r].pings_per_s);
      mem.push_back(f.idle_bytes_per_conn / all[echoN][r].idle_bytes_per_conn);
    }
    std::printf("%s: p50 %.2fx the 1-thread echo (target <= 1.3), CPU per ping %.2fx, "
                "pings/s %.2fx the %u-thread echo (target >= 0.7), bytes per idle connection %.2fx the echo's\n",
                s.name.c_str(), median(rtt), median(cpu), median(tput), threads, median(mem));
  }
  return 0;
}
