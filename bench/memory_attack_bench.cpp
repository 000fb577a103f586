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
//   - the settings window's channel flooded by its window process: on a desktop of its own (X
//     display, session bus, the tests' tray host), 设置 starts a window process that writes
//     {"type":"pong"} lines without end and reads nothing (the tests' preloaded stand-in); measured
//     once the service has ended it.
// Each beside its peak: the highest resident size during the attack, above the size at rest.
// Takes port 17374: run it in a network namespace of its own (see bench/README.md).
//   OMBRIX_SERVICE_EXE     the service to measure (default: the one of this build)
//   OMBRIX_SERVICE_BEFORE  an older service measured beside it on the same attacks
//   OMBRIX_BENCH_ROUNDS    rounds (default 1)
#include <sys/socket.h>
#include <sys/time.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <optional>

#include "bench_support.h"
#include "desktop_support.h"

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
  double peak_mib = 0;     // the highest resident size during the attack, above the size at rest
  bool answering = false;  // a fresh connection was answered after the attack
};

// An attack, given the desktop its service runs on (nullptr: none).
using AttackRun = std::function<void(desktop_test::Desktop* desktop)>;

double kib_to_mib(size_t kib) { return static_cast<double>(kib) / 1024.0; }

using DesktopEnv = std::function<std::map<std::string, std::optional<std::string>>(const desktop_test::Desktop&)>;

// A fresh service (on a desktop of its own when `desktop_env` is given, with what it gives added to
// the service's environment), `attack` run against it, then its growth, its peak and whether it
// still answers.
Outcome measure(const fs::path& exe, const AttackRun& attack, const DesktopEnv& desktop_env) {
  const bool on_desktop = static_cast<bool>(desktop_env);
  harness::wait_port_free(20s);  // the service of the attack before is gone
  std::optional<desktop_test::Desktop> desktop;
  std::optional<harness::TempHome> own_home;
  if (on_desktop)
    desktop.emplace();
  else
    own_home.emplace();
  const harness::TempHome& home = desktop ? desktop->home : *own_home;
  harness::Process::Options options = Service::options(exe, home);
  if (desktop) {
    auto env = desktop->env();
    for (auto& [key, value] : desktop_env(*desktop)) env[key] = value;
    options.env = home.env(env);
  }
  harness::Process service(options);
  if (!home.wait_for_log("listening on 127.0.0.1:17374", 20s)) throw std::runtime_error("the service did not start");
  if (desktop && desktop->tray.wait_for_menu_with("设置", 30s).empty()) throw std::runtime_error("no tray menu");
  int probe = connect_with_timeouts(10s);
  if (probe < 0 || !exchange(probe, kPing, 1)) throw std::runtime_error("no pong at rest");
  std::this_thread::sleep_for(2s);  // what the start leaves behind has settled
  const size_t before = harness::status_kib(service.pid(), "VmRSS");
  // The peak from here on: 5 in clear_refs sets it back to the size now.
  std::ofstream(fs::path("/proc") / std::to_string(service.pid()) / "clear_refs") << "5";
  attack(desktop ? &*desktop : nullptr);
  std::this_thread::sleep_for(500ms);
  Outcome o;
  o.growth_mib = kib_to_mib(harness::status_kib(service.pid(), "VmRSS")) - kib_to_mib(before);
  o.peak_mib = kib_to_mib(harness::peak_resident_kib(service.pid())) - kib_to_mib(before);
  int after = connect_with_timeouts(10s);
  o.answering = after >= 0 && exchange(after, kPing, 1);
  if (after >= 0) ::close(after);
  ::close(probe);
  service.kill_now();
  service.wait(10s);
  return o;
}

// 4 connections that never read send pings with 8 MiB ids until the service holds them back; the
// growth is measured while they stay connected (the attack returns with them open).
std::vector<int> held_open;
void non_reading_peers(desktop_test::Desktop*) {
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

void distinct_browsers(desktop_test::Desktop*) {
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

void unfinished_tasks(desktop_test::Desktop*) {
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

void long_notes_and_ids(desktop_test::Desktop*) {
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

// 设置 starts a window process that floods its channel; over once the service has ended it.
void window_channel_flood(desktop_test::Desktop* desktop) {
  if (!desktop->tray.click("设置")) throw std::runtime_error("the tray host did not click 设置");
  if (!desktop->home.wait_for_log("] [settings] window process flooding its channel → ended\n", 60s))
    throw std::runtime_error("the flooding window process was not ended");
}

// The first window process started on the desktop floods its channel.
std::map<std::string, std::optional<std::string>> flooding_window(const desktop_test::Desktop& desktop) {
  return {{"LD_PRELOAD", OMBRIX_WINDOW_FLOOD}, {"OMBRIX_FLOOD_ONCE", (desktop.home.root() / "flooded").string()}};
}

struct Attack {
  const char* name;
  AttackRun run;
  const char* found;       // the growth measured when the fault was found
  DesktopEnv desktop_env;  // empty: no desktop
};

}  // namespace

int main() {
  require_own_network();
  platform::raise_open_file_limit();
  int rounds = 1;
  if (const char* r = std::getenv("OMBRIX_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<std::pair<std::string, fs::path>> services{{"service", service_exe()}};
  if (const char* before = std::getenv("OMBRIX_SERVICE_BEFORE")) services.push_back({"service before", before});

  const std::vector<Attack> attacks = {
      {"4 non-reading peers, pings with 8 MiB ids", non_reading_peers, "2.1 GiB", nullptr},
      {"60 hello.hello, distinct 4 MiB browser names", distinct_browsers, "755 MiB", nullptr},
      {"40,000 task starts that never end, 8 KiB ids", unfinished_tasks, "1.27 GiB (with longer texts)", nullptr},
      {"40 tasks done with 10 MiB notes, 20 starts with 10 MiB ids", long_notes_and_ids, "26 MB to 437 MB; 441 MB", nullptr},
      {"settings window's channel flooded by its window process", window_channel_flood,
       "1.2 GB within a second, kept after the child is gone", flooding_window},
  };
  std::map<std::string, std::vector<Outcome>> outcomes;  // "service|attack" -> per round
  for (int round = 0; round < rounds; ++round) {
    for (const auto& attack : attacks) {
      for (const auto& [name, exe] : services) {
        Outcome o = measure(exe, attack.run, attack.desktop_env);
        for (int fd : held_open)
          if (fd >= 0) ::close(fd);
        held_open.clear();
        outcomes[name + "|" + attack.name].push_back(o);
        std::printf("round %d  %-14s %-58s RSS +%.1f MiB, peak +%.1f MiB%s\n", round + 1, name.c_str(), attack.name,
                    o.growth_mib, o.peak_mib, o.answering ? "" : " (not answering afterwards)");
        std::fflush(stdout);
      }
    }
  }

  std::printf("\nmedians of %d rounds\n\n| attack | subject | RSS growth | / 64 MiB budget | / 256 MiB | peak growth | "
              "peak / 64 MiB budget | answering afterwards | when the fault was found |\n"
              "|---|---|---|---|---|---|---|---|---|\n",
              rounds);
  for (const auto& attack : attacks) {
    for (const auto& [name, exe] : services) {
      const auto& rows = outcomes[name + "|" + attack.name];
      std::vector<double> growth, peak;
      bool answering = true;
      for (const Outcome& o : rows) {
        growth.push_back(o.growth_mib);
        peak.push_back(o.peak_mib);
        answering = answering && o.answering;
      }
      const double g = median(growth), p = median(peak);
      std::printf("| %s | %s | %.1f MiB | %.2fx | %.2fx | %.1f MiB | %.2fx | %s | %s |\n", attack.name, name.c_str(), g,
                  g / kBudgetMib, g / kCeilingMib, p, p / kBudgetMib, answering ? "yes" : "no", attack.found);
    }
  }
  return 0;
}
