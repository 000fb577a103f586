// Benchmark of the settings window's opening as the tray sees it (not part of the test run), beside
// the plain web-view tray peer (bench/peers/webview_tray_peer.cpp) measured in the same run, each
// under Xvfb with the tests' tray host on a session bus of its own:
//   - the tray menu's answer time while the window opens: from the click on 设置 (the peer's "open"),
//     the tray host reads the menu every 20 ms for 4 s over com.canonical.dbusmenu, the way a panel
//     does; the slowest and the median reading;
//   - the click to the page loaded (its title in the web engine's DevTools list);
// for the first opening and for a reopening after the window was closed as a window manager
// closes it.
//
//   unshare -n sh -c 'ip link set lo up && build/bench/window_open_bench'
//
// ROUNDS (default 3) sets the rounds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "desktop_support.h"
#include "harness.h"
#include "ipc_support.h"

using namespace bench;

namespace {

using desktop_test::Desktop;

constexpr unsigned short kDevTools = 9231;
const std::string kTitle = "Zelvo MCP · 设置";

// The desktop's environment with the web engine's DevTools on kDevTools.
std::map<std::string, std::optional<std::string>> window_env(const Desktop& d) {
  auto env = d.env();
  env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(kDevTools);
  return env;
}

bool page_loaded() {
  harness::Client c;
  if (!c.connect(kDevTools) || !c.send("GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return false;
  std::string text;
  while (auto line = c.read_line(2s)) {
    text += *line + "\n";
    if (*line == "]" || *line == "[ ]" || *line == "[]") break;
  }
  return text.find("\"title\": \"" + kTitle + "\"") != std::string::npos;
}

// Clicks `label` through the tray host and reads the menu for 4 s meanwhile; the readings in ms.
// The click's time to the loaded page is recorded under `name`.
void open_once(const Desktop& d, const std::string& who, const std::string& label, const std::string& when) {
  harness::Process::Options o;
  o.program = "/usr/bin/python3";
  o.args = {(harness::source_dir() / "tests/integration/tray_host.py").string(), "probe", label, "4"};
  o.env = d.home.env({{"DBUS_SESSION_BUS_ADDRESS", d.bus.address()}});
  o.capture_stdout = true;
  harness::Process probe(o);
  if (probe.read_stdout(8, 30s) != "clicked\n") throw std::runtime_error(who + ": the tray host did not click");
  const auto clicked = Clock::now();
  double loaded_ms = -1;
  while (ms_since(clicked) < 60000) {
    if (page_loaded()) {
      loaded_ms = ms_since(clicked);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const std::string out = probe.read_stdout(1 << 20, 20s);
  probe.wait(20s);
  if (loaded_ms < 0) throw std::runtime_error(who + ": the page did not load");
  std::vector<double> readings;
  std::istringstream in(out);
  for (double ms; in >> ms;) readings.push_back(ms);
  if (readings.empty()) throw std::runtime_error(who + ": the tray host read no menu");
  record(who + " click to page loaded, " + when + " (ms)", loaded_ms);
  record(who + " slowest menu reading, " + when + " (ms)", *std::max_element(readings.begin(), readings.end()));
  record(who + " median menu reading, " + when + " (ms)", median(readings));
}

void close_window(const Desktop& d) {
  harness::Process::Options search;
  search.program = "/usr/bin/xdotool";
  search.args = {"search", "--name", "^" + kTitle + "$"};
  search.env = d.home.env(window_env(d));
  search.capture_stdout = true;
  harness::Process found(search);
  std::string id = found.read_stdout(64, 10s);
  found.wait();
  id = id.substr(0, id.find('\n'));
  harness::Process::Options close = search;
  close.program = fs::path(OMBRIX_CLOSE_WINDOW);
  close.args = {id};
  close.capture_stdout = false;
  harness::Process(close).wait(10s);
  for (auto until = Clock::now() + 10s; Clock::now() < until && page_loaded();) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(2s);
}

void run(const std::string& who, harness::Process::Options o, const std::string& label) {
  Desktop d;
  o.env = d.home.env(window_env(d));
  o.discard_stderr = true;
  // As root the web engine runs only without its sandbox (the service sees to that itself).
  if (::geteuid() == 0) o.env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  harness::Process p(o);
  if (d.tray.wait_for_menu_with(label, 30s).empty()) throw std::runtime_error(who + ": no tray menu");
  std::this_thread::sleep_for(1s);
  open_once(d, who, label, "first opening");
  close_window(d);
  open_once(d, who, label, "reopening");
  p.kill_now();
  p.wait(10s);
  harness::wait_port_free(10s);
}

void row(const std::string& figure) {
  const double a = median(figures["service " + figure]), b = median(figures["peer " + figure]);
  std::printf("| %s | %.1f | %.1f | %.2f |\n", figure.c_str(), a, b, b ? a / b : 0);
}

}  // namespace

int main() {
  require_own_network();
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 3;
  try {
    for (int round = 0; round < rounds; ++round) {
      std::fprintf(stderr, "round %d of %d\n", round + 1, rounds);
      harness::Process::Options service;
      service.program = service_exe();
      run("service", service, "设置");
      harness::Process::Options peer;
      peer.program = peer_exe("webview_tray_peer");
      peer.args = {(harness::source_dir() / "frontend").string()};
      run("peer", peer, "open");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_open_bench: %s\n", e.what());
    return 1;
  }
  std::printf("| figure (median of %d rounds) | ombrix-service | web-view peer | ratio |\n|---|---|---|---|\n", rounds);
  for (const char* when : {"first opening", "reopening"}) {
    const std::string w = when;
    row("click to page loaded, " + w + " (ms)");
    row("slowest menu reading, " + w + " (ms)");
    row("median menu reading, " + w + " (ms)");
  }
  print_all_rounds();
  return 0;
}
