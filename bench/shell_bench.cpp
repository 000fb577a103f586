// Benchmark of what the desktop shell costs (not part of the test run), each figure beside a plain
// peer measured in the same run, in interleaved rounds:
//   - the resident service idle in tray mode under Xvfb (RSS, PSS, threads) beside the smallest Qt
//     tray app (bench/peers/tray_peer.cpp), and the service again after its settings window was
//     opened from the tray and closed;
//   - start to "listening" (offscreen and under Xvfb) beside that app's start to its event loop;
//   - a bridge's start to its first hello.pong beside socat relaying the same ping.
//
//   unshare -n sh -c 'ip link set lo up && build/bench/shell_bench'
//
// ROUNDS (default 5) sets the rounds, OMBRIX_SERVICE_EXE another service binary. Every run gets a
// private home; one Xvfb display with its session bus and tray host serves the idle runs.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "desktop_support.h"
#include "frames.h"
#include "harness.h"
#include "ipc_support.h"

using namespace bench;

namespace {


// "Key:   123 kB" from a /proc file (status, smaps_rollup): the number, in KiB for sizes; 0 when
// the file has no such line.
double proc_field(const fs::path& file, const std::string& key) {
  std::istringstream in(harness::read_file(file));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  return 0;
}

struct Memory {
  double rss_mib = 0, pss_mib = 0, threads = 0, helpers = 0;
};

std::vector<int> descendants(int pid) {
  std::multimap<int, int> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      int child = std::atoi(e->d_name);
      if (child <= 0) continue;
      std::string stat = harness::read_file("/proc/" + std::to_string(child) + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int parent = 0;
      char state = 0;
      std::istringstream(stat.substr(close + 2)) >> state >> parent;
      children.emplace(parent, child);
    }
    ::closedir(dir);
  }
  std::vector<int> out, todo = {pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// The process itself: RSS, threads; PSS summed over it and every process below it.
Memory memory_of(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Memory m;
  m.rss_mib = proc_field(proc + "/status", "VmRSS") / 1024;
  m.threads = proc_field(proc + "/status", "Threads");
  m.pss_mib = proc_field(proc + "/smaps_rollup", "Pss") / 1024;
  for (int child : descendants(pid)) {
    m.pss_mib += proc_field("/proc/" + std::to_string(child) + "/smaps_rollup", "Pss") / 1024;
    ++m.helpers;
  }
  return m;
}

size_t shared_libraries(int pid) {
  std::istringstream in(harness::read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> files;
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) files.insert(line.substr(slash));
  }
  return files.size();
}

using desktop_test::Desktop;

// Polls the log every millisecond (the start figures are tens of milliseconds) for a listening line
// written after the first `from` bytes.
bool wait_for_listening(const harness::TempHome& home, size_t from = 0, std::chrono::seconds timeout = 30s) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (harness::read_file(home.log_path()).find("] [ipc] listening on ", from) != std::string::npos) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void end(harness::Process& p) {
  p.kill_now();
  p.wait(10s);
  harness::wait_port_free(10s);
}

// Starts the service in tray mode in `home` and waits for its listening line; the time it took.
std::pair<std::unique_ptr<harness::Process>, double> start_tray(
    const harness::TempHome& home, const std::map<std::string, std::optional<std::string>>& env) {
  harness::Process::Options o;
  o.program = service_exe();
  o.env = home.env(env);
  const size_t log_size = home.read_log().size();
  auto start = Clock::now();
  auto p = std::make_unique<harness::Process>(o);
  if (!wait_for_listening(home, log_size)) throw std::runtime_error("the service did not listen:\n" + home.read_log());
  return {std::move(p), ms_since(start)};
}

// The service in tray mode in `home`: start to "listening", then its memory after 3 s idle. The
// home is used again from round to round, as a user's is: only the very first start writes the
// launchers, the browsers' registrations and the rest of what a first start sets up.
void run_service(const harness::TempHome& home, const std::string& where,
                 const std::map<std::string, std::optional<std::string>>& env, bool measured = true) {
  auto [service, took] = start_tray(home, env);
  harness::Process& p = *service;
  if (!measured) return end(p);
  record("service start to listening, " + where + " (ms)", took);
  std::this_thread::sleep_for(3s);
  Memory m = memory_of(p.pid());
  record("service idle RSS, " + where + " (MiB)", m.rss_mib);
  record("service idle PSS, " + where + " (MiB)", m.pss_mib);
  record("service idle threads, " + where, m.threads);
  end(p);
}

void run_peer(const std::string& where, const std::map<std::string, std::optional<std::string>>& env) {
  harness::TempHome home;
  harness::Process::Options o;
  o.program = fs::path(OMBRIX_TRAY_PEER);
  o.env = home.env(env);
  o.capture_stdout = true;
  auto start = Clock::now();
  harness::Process p(o);
  if (p.read_stdout(11, 30s) != "event loop\n") throw std::runtime_error("the tray peer did not start");
  record("peer start to event loop, " + where + " (ms)", ms_since(start));
  std::this_thread::sleep_for(3s);
  Memory m = memory_of(p.pid());
  record("peer idle RSS, " + where + " (MiB)", m.rss_mib);
  record("peer idle PSS, " + where + " (MiB)", m.pss_mib);
  record("peer idle threads, " + where, m.threads);
  p.kill_now();
  p.wait(10s);
}

std::string devtools_targets(unsigned short port) {
  harness::Client c;
  if (!c.connect(port) || !c.send("GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return {};
  std::string text;
  // The server keeps the connection open: the list ends with its closing bracket.
  while (auto line = c.read_line(2s)) {
    text += *line + "\n";
    if (*line == "]" || *line == "[ ]" || *line == "[]") break;
  }
  return text;
}

std::string run_text(const harness::Process::Options& options) {
  harness::Process p(options);
  std::string out = p.read_stdout(4096, 10s);
  p.wait(10s);
  return out;
}

// The service under Xvfb: idle, then its settings window opened from the tray, closed as a window
// manager closes it, and measured again once every process below it (the window's process and the
// web engine's helpers) has gone (or 10 s have passed). A
// desktop of its own: the tray host keeps offering the icons of apps that have gone.
void run_window() {
  Desktop desktop;
  constexpr unsigned short kDevTools = 9229;
  harness::TempHome home;
  auto env = desktop.env();
  env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(kDevTools);
  auto service = start_tray(home, env).first;
  harness::Process& p = *service;
  std::this_thread::sleep_for(3s);
  const Memory idle = memory_of(p.pid());
  desktop.tray.wait_for_menu_with("设置", 20s);
  auto clicked = Clock::now();
  if (!desktop.tray.click("设置")) throw std::runtime_error("no 设置 in the tray menu");
  while (devtools_targets(kDevTools).find("\"title\": \"Zelvo MCP · 设置\"") == std::string::npos) {
    if (ms_since(clicked) > 60000) throw std::runtime_error("the settings page did not load:\n" + home.read_log());
    std::this_thread::sleep_for(100ms);
  }
  record("service click to page loaded, first open (ms)", ms_since(clicked));
  std::this_thread::sleep_for(2s);
  const Memory open = memory_of(p.pid());

  harness::Process::Options search;
  search.program = "/usr/bin/xdotool";
  search.args = {"search", "--name", "Zelvo MCP · 设置"};
  search.env = home.env(env);
  search.capture_stdout = true;
  std::string id = run_text(search);
  id = id.substr(0, id.find('\n'));
  harness::Process::Options close = search;
  close.program = fs::path(OMBRIX_CLOSE_WINDOW);
  close.args = {id};
  close.capture_stdout = false;
  harness::Process(close).wait(10s);
  for (auto until = Clock::now() + 10s; Clock::now() < until && !descendants(p.pid()).empty();)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(3s);
  const Memory closed = memory_of(p.pid());

  record("window: idle RSS (MiB)", idle.rss_mib);
  record("window: open RSS (MiB)", open.rss_mib);
  record("window: closed RSS (MiB)", closed.rss_mib);
  record("window: closed RSS minus idle (MiB)", closed.rss_mib - idle.rss_mib);
  record("window: idle PSS of the tree (MiB)", idle.pss_mib);
  record("window: open PSS of the tree (MiB)", open.pss_mib);
  record("window: closed PSS of the tree (MiB)", closed.pss_mib);
  record("window: idle threads", idle.threads);
  record("window: open threads", open.threads);
  record("window: closed threads", closed.threads);
  record("window: helper processes open", open.helpers);
  record("window: helper processes after close", closed.helpers);
  end(p);
}

// One relay process started with a ping waiting on its input: start to the pong read back.
void run_relay(const std::string& who, harness::Process::Options o, const std::string& input,
               const std::function<std::string(harness::Process&)>& read_reply) {
  o.in = harness::Stdin::Pipe;
  o.capture_stdout = true;
  auto start = Clock::now();
  harness::Process p(o);
  if (!p.write_stdin(input)) throw std::runtime_error(who + ": cannot write");
  const std::string reply = read_reply(p);
  const double took = ms_since(start);
  if (reply.find("hello.pong") == std::string::npos) throw std::runtime_error(who + ": no pong");
  record(who + " start to first hello.pong (ms)", took);
  record(who + " CPU to first hello.pong (ms)", static_cast<double>(cpu_ns(p.pid())) / 1e6);
  record(who + " shared libraries", static_cast<double>(shared_libraries(p.pid())));
  p.close_stdin();
  p.wait(10s);
}

void run_bridges(const harness::TempHome& home) {
  const std::string ping = R"({"v":1,"type":"hello.ping","id":"bench"})";
  harness::Process::Options bridge;
  bridge.program = service_exe();
  bridge.args = {"chrome-extension://ombrixbench/"};
  bridge.env = home.env({{"QT_QPA_PLATFORM", std::nullopt}});
  run_relay("bridge", bridge, frame_test::frame(ping),
            [](harness::Process& p) { return frame_test::read_frame(p).value_or(""); });
  harness::Process::Options socat;
  socat.program = "/usr/bin/socat";
  socat.args = {"STDIO", "TCP:127.0.0.1:17374"};
  socat.env = home.env();
  run_relay("socat", socat, ping + "\n", [](harness::Process& p) {
    std::string line;
    for (std::string c; (c = p.read_stdout(1, 10s)) != "\n" && !c.empty();) line += c;
    return line;
  });
}

void row(const std::string& label, const std::string& ours, const std::string& peer) {
  const double a = median(figures[ours]), b = peer.empty() ? 0 : median(figures[peer]);
  if (peer.empty())
    std::printf("| %s | %.1f | | |\n", label.c_str(), a);
  else
    std::printf("| %s | %.1f | %.1f | %.2f |\n", label.c_str(), a, b, b ? a / b : 0);
}

}  // namespace

int main() {
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 5;
  try {
    Desktop desktop;
    harness::TempHome bridge_home, xvfb_home, offscreen_home;
    run_service(xvfb_home, "Xvfb", desktop.env(), false);
    run_service(offscreen_home, "offscreen", {}, false);
    for (int round = 0; round < rounds; ++round) {
      std::fprintf(stderr, "round %d of %d\n", round + 1, rounds);
      run_peer("Xvfb", desktop.env());
      run_service(xvfb_home, "Xvfb", desktop.env());
      run_peer("offscreen", {});
      run_service(offscreen_home, "offscreen", {});
      {
        // A resident service for the relays to reach (offscreen), started anew each round.
        auto service = start_tray(bridge_home, {}).first;
        run_bridges(bridge_home);
        end(*service);
      }
      if (round < 3) run_window();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell_bench: %s\n", e.what());
    return 1;
  }

  std::printf("| figure (median of %d rounds) | ombrix-service | plain peer | ratio |\n|---|---|---|---|\n", rounds);
  for (const char* where : {"Xvfb", "offscreen"}) {
    const std::string w = where;
    row("idle RSS, tray mode, " + w + " (MiB)", "service idle RSS, " + w + " (MiB)", "peer idle RSS, " + w + " (MiB)");
    row("idle PSS, tray mode, " + w + " (MiB)", "service idle PSS, " + w + " (MiB)", "peer idle PSS, " + w + " (MiB)");
    row("idle threads, " + w, "service idle threads, " + w, "peer idle threads, " + w);
    row("start to listening / event loop, " + w + " (ms)", "service start to listening, " + w + " (ms)",
        "peer start to event loop, " + w + " (ms)");
  }
  row("bridge start to first hello.pong (ms)", "bridge start to first hello.pong (ms)",
      "socat start to first hello.pong (ms)");
  row("CPU to first hello.pong (ms)", "bridge CPU to first hello.pong (ms)", "socat CPU to first hello.pong (ms)");
  row("shared libraries loaded", "bridge shared libraries", "socat shared libraries");
  std::printf("\n| window figure (median of %zu rounds) | idle | open | closed |\n|---|---|---|---|\n",
              figures["window: idle RSS (MiB)"].size());
  for (const char* what : {"RSS (MiB)", "PSS of the tree (MiB)", "threads"}) {
    const std::string w = what;
    std::printf("| %s | %.1f | %.1f | %.1f |\n", what, median(figures["window: idle " + w]),
                median(figures["window: open " + w]), median(figures["window: closed " + w]));
  }
  std::printf("| processes below the service | 0 | %.0f | %.0f |\n", median(figures["window: helper processes open"]),
              median(figures["window: helper processes after close"]));
  std::printf("\nclosed RSS minus idle: %.1f MiB; click to page loaded: %.0f ms\n",
              median(figures["window: closed RSS minus idle (MiB)"]),
              median(figures["service click to page loaded, first open (ms)"]));
  print_all_rounds();
  return 0;
}
