// What peers can make the service hold, measured on a fresh service per attack: the growth of its
// resident size (VmRSS) once the attack is over, beside the 64 MiB budget for what peers make it
// hold and the 256 MiB that no attack may come near, and beside the figures measured when the
// faults were found (the service of that time, on the same attacks):
//   - non-reading peers: 4 connections that never read, each sending hello.ping lines with an
//     8 MiB id (the pong echoes it) until the service stops reading them; measured while they
//     stay connected;
//   - distinct browsers: 60 hello.hello with distinct 4 MiB browser names (also the extension id
//     and build stamp), measured after the peer has gone;
//   - unfinished tasks: 40,000 task.report starts with distinct 8 KiB task ids that never end;
//   - long notes and task ids: 40 tasks done with 10 MiB notes, then 20 starts with 10 MiB task ids;
//   - the settings window's channel flooded by its window process: not measured here yet (its
//     attack needs the window process; see kWindowChannel below).
// Takes port 17374: run it in a network namespace of its own (see bench/README.md).
//   OMBRIX_SERVICE_EXE     the service to measure (default: the one of this build)
//   OMBRIX_SERVICE_BEFORE  an older service measured beside it on the same attacks
//   OMBRIX_BENCH_ROUNDS    rounds (default 1)
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <mutex>
#include <map>
#include <optional>

#include "bench_support.h"

using namespace bench;

namespace {

constexpr unsigned short kPort = 17374;
constexpr size_t kMiB = 1u << 20;
constexpr double kBudgetMib = 64, kCeilingMib = 256;
const std::string kPing = "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"p\"}\n";

std::string envelope(const std::string& type, const std::string& data) {
  return "{\"v\":1,\"type\":\"" + type + "\",\"data\":" + data + "}\n";
}

std::string filled(size_t bytes, char fill, const std::string& head) {
  return head + std::string(bytes > head.size() ? bytes - head.size() : 0, fill);
}

int connect_with_timeouts(std::chrono::seconds timeout) {
  int fd = connect_loopback(kPort);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// Sends `lines` and reads one reply for each; false when the service stopped answering.
bool exchange(int fd, const std::string& lines, size_t replies) {
  std::string pending;
  if (!send_all(fd, lines)) return false;
  for (size_t i = 0; i < replies; ++i)
    if (!read_reply(fd, pending)) return false;
  return true;
}

struct Outcome {
  double growth_mib = 0;
  bool answering = false;  // a fresh connection was answered after the attack
};

// A fresh service, `attack` run against it, then its growth and whether it still answers.
Outcome measure(const fs::path& exe, const std::function<void()>& attack) {
  harness::wait_port_free(20s);  // the service of the attack before is gone
  Service service(exe);
  int probe = connect_with_timeouts(10s);
  if (probe < 0 || !exchange(probe, kPing, 1)) throw std::runtime_error("no pong at rest");
  std::this_thread::sleep_for(2s);  // what the start leaves behind has settled
  const size_t before = harness::status_kib(service.pid(), "VmRSS");
  attack();
  std::this_thread::sleep_for(500ms);
  Outcome o;
  o.growth_mib = static_cast<double>(harness::status_kib(service.pid(), "VmRSS")) / 1024.0 - before / 1024.0;
  int after = connect_with_timeouts(10s);
  o.answering = after >= 0 && exchange(after, kPing, 1);
  if (after >= 0) ::close(after);
  ::close(probe);
  return o;
}

// 4 connections that never read send pings with 8 MiB ids until the service holds them back; the
// growth is measured while they stay connected (the attack returns with them open).
std::vector<int> held_open;
void non_reading_peers() {
  const std::string line = "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"" + filled(8 * kMiB, 'i', "") + "\"}\n";
  std::vector<std::thread> peers;
  std::mutex mutex;
  for (int p = 0; p < 4; ++p)
    peers.emplace_back([&] {
      int fd = connect_with_timeouts(10s);
      // 70 lines fill the 64 replies the service queues and what it holds beside them; a send that
      // waits 10 s for room is one the service no longer reads.
      for (int i = 0; fd >= 0 && i < 70 && send_all(fd, line); ++i) {
      }
      std::lock_guard lock(mutex);
      held_open.push_back(fd);
    });
  for (auto& t : peers) t.join();
}

void distinct_browsers() {
  int fd = connect_with_timeouts(30s);
  for (int i = 0; fd >= 0 && i < 60; ++i) {
    const std::string name = filled(4 * kMiB, 'b', "b" + std::to_string(i) + "-");
    if (!exchange(fd, envelope("hello.hello", "{\"browser\":\"" + name + "\",\"extensionId\":\"" + name +
                                                  "\",\"pluginBuildStamp\":\"" + name + "\"}"),
                  1))
      break;
  }
  if (fd >= 0) ::close(fd);
}

void unfinished_tasks() {
  int fd = connect_with_timeouts(30s);
  constexpr int kStarts = 40'000, kBatch = 200;
  for (int i = 0; fd >= 0 && i < kStarts; i += kBatch) {
    std::string lines;
    for (int j = i; j < i + kBatch; ++j)
      lines += envelope("task.report", "{\"taskId\":\"" + filled(8192, 'i', std::to_string(j) + "-") +
                                           "\",\"event\":\"start\",\"kind\":\"k\"}");
    if (!exchange(fd, lines, kBatch)) break;
  }
  if (fd >= 0) ::close(fd);
}

void long_notes_and_ids() {
  int fd = connect_with_timeouts(30s);
  const std::string note = filled(10 * kMiB, 'n', "");
  for (int i = 0; fd >= 0 && i < 40; ++i) {
    const std::string id = "\"taskId\":\"t" + std::to_string(i) + "\"";
    if (!exchange(fd, envelope("task.report", "{" + id + ",\"event\":\"start\",\"kind\":\"k\"}") +
                          envelope("task.report", "{" + id + ",\"event\":\"done\",\"kind\":\"k\",\"note\":\"" + note + "\"}"),
                  2))
      break;
  }
  for (int i = 0; fd >= 0 && i < 20; ++i) {
    const std::string id = filled(10 * kMiB, 'i', "long" + std::to_string(i) + "-");
    if (!exchange(fd, envelope("task.report", "{\"taskId\":\"" + id + "\",\"event\":\"start\",\"kind\":\"k\"}"), 1))
      break;
  }
  if (fd >= 0) ::close(fd);
}

struct Attack {
  const char* name;
  std::function<void()> run;  // nullptr: not measured by this benchmark
  const char* found;          // the growth measured when the fault was found
};

// The settings window's channel: its attack (a window process that floods {"type":"pong"} or sends
// and never reads) belongs with the window process's own benchmark; its row stays here, unmeasured,
// until that attack is added as one more entry with its `run`.
const Attack kWindowChannel{"settings window's channel flooded by its window process", nullptr,
                            "1.2 GB within a second, kept after the child is gone"};

}  // namespace

int main() {
  require_own_network();
  platform::raise_open_file_limit();
  int rounds = 1;
  if (const char* r = std::getenv("OMBRIX_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<std::pair<std::string, fs::path>> services{{"service", service_exe()}};
  if (const char* before = std::getenv("OMBRIX_SERVICE_BEFORE")) services.push_back({"service before", before});

  const std::vector<Attack> attacks = {
      {"4 non-reading peers, pings with 8 MiB ids", non_reading_peers, "2.1 GiB"},
      {"60 hello.hello, distinct 4 MiB browser names", distinct_browsers, "755 MiB"},
      {"40,000 task starts that never end, 8 KiB ids", unfinished_tasks, "1.27 GiB (with longer texts)"},
      {"40 tasks done with 10 MiB notes, 20 starts with 10 MiB ids", long_notes_and_ids, "26 MB to 437 MB; 441 MB"},
      kWindowChannel,
  };
  std::map<std::string, std::vector<Outcome>> outcomes;  // "service|attack" -> per round
  for (int round = 0; round < rounds; ++round) {
    for (const auto& attack : attacks) {
      if (!attack.run) continue;
      for (const auto& [name, exe] : services) {
        Outcome o = measure(exe, attack.run);
        for (int fd : held_open)
          if (fd >= 0) ::close(fd);
        held_open.clear();
        outcomes[name + "|" + attack.name].push_back(o);
        std::printf("round %d  %-14s %-58s RSS +%.1f MiB%s\n", round + 1, name.c_str(), attack.name, o.growth_mib,
                    o.answering ? "" : " (not answering afterwards)");
        std::fflush(stdout);
      }
    }
  }

  std::printf("\nmedians of %d rounds\n\n| attack | subject | RSS growth | / 64 MiB budget | / 256 MiB | answering "
              "afterwards | when the fault was found |\n|---|---|---|---|---|---|---|\n",
              rounds);
  for (const auto& attack : attacks) {
    if (!attack.run) {
      std::printf("| %s | (not measured here) | | | | | %s |\n", attack.name, attack.found);
      continue;
    }
    for (const auto& [name, exe] : services) {
      const auto& rows = outcomes[name + "|" + attack.name];
      std::vector<double> growth;
      bool answering = true;
      for (const Outcome& o : rows) {
        growth.push_back(o.growth_mib);
        answering = answering && o.answering;
      }
      const double g = median(growth);
      std::printf("| %s | %s | %.1f MiB | %.2fx | %.2fx | %s | %s |\n", attack.name, name.c_str(), g, g / kBudgetMib,
                  g / kCeilingMib, answering ? "yes" : "no", attack.found);
    }
  }
  return 0;
}
