// Which libraries each mode loads: the bridge and the relay run on a machine without a display
// and never load Qt; the resident service loads its shell module from beside the executable, and
// never the web engine nor an OpenGL stack: the settings window is hosted by a process of its own,
// which ends with the window (or with the service), leaving nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include "desktop_support.h"
#include "frames.h"
#include "harness.h"
#include "platform/shell_backend.h"

using namespace std::chrono_literals;
using harness::Process;
using harness::TempHome;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The files mapped into the process whose names contain one of `needles`.
std::set<std::string> mapped_files_with(int pid, const std::vector<std::string>& needles) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string file = line.substr(slash);
    for (const auto& needle : needles)
      if (file.find(needle) != std::string::npos) found.insert(file);
  }
  return found;
}

const std::vector<std::string> kGuiLibraries = {"libQt6", "ombrix-service-shell", "ombrix-service-window"};
// What the web engine and an OpenGL stack bring along.
const std::vector<std::string> kWindowLibraries = {"ombrix-service-window", "libQt6WebEngine", "libGLX_mesa",
                                                   "swrast_dri", "libLLVM"};

// The executable alone in a folder of its own: no module beside it.
fs::path lone_executable(const TempHome& home) { return harness::install_service(home.root() / "lone", false); }

// No display of any kind, and no GUI module to find.
const std::map<std::string, std::optional<std::string>> kNoDisplay = {{"QT_QPA_PLATFORM", std::nullopt}};

}  // namespace

TEST(GuiModules, BridgeWithoutDisplayOrModulesRelaysAndLoadsNoGuiLibrary) {
  TempHome home;
  auto service = harness::start_service(home);
  Process::Options o;
  o.program = lone_executable(home);
  o.args = {"chrome-extension://ombrixtestextension/"};
  o.env = home.env(kNoDisplay);
  o.in = harness::Stdin::Pipe;
  o.capture_stdout = true;
  Process bridge(o);
  const std::string ping = R"({"v":1,"type":"hello.ping","id":"p1"})";
  ASSERT_TRUE(bridge.write_stdin(frame_test::frame(ping)));
  const auto pong = frame_test::read_frame(bridge, 15s);
  ASSERT_TRUE(pong);
  EXPECT_THAT(*pong, HasSubstr(R"("type":"hello.pong")"));
  EXPECT_EQ(mapped_files_with(bridge.pid(), kGuiLibraries), std::set<std::string>{});
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait(), 0);
}

TEST(GuiModules, RelayWithoutDisplayOrModulesRunsTheAgentAndLoadsNoGuiLibrary) {
  TempHome home;
  fs::path script = home.root() / "agent.mjs";
  std::ofstream(script) << R"(
process.stdin.setEncoding("utf8");
let input = "";
process.stdout.write("up\n");
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", () => process.stdout.write(input));
)";
  Process::Options o;
  o.program = lone_executable(home);
  o.args = {"--mcp"};
  auto env = kNoDisplay;
  env["OMBRIX_AGENT_SCRIPT"] = script.string();
  o.env = home.env(env);
  o.in = harness::Stdin::Pipe;
  o.capture_stdout = true;
  Process relay(o);
  ASSERT_EQ(relay.read_stdout(3, 15s), "up\n");  // the agent runs, the relay still waits for it
  EXPECT_EQ(mapped_files_with(relay.pid(), kGuiLibraries), std::set<std::string>{});
  ASSERT_TRUE(relay.write_stdin("from the client"));
  relay.close_stdin();
  EXPECT_EQ(relay.read_stdout(15, 10s), "from the client");
  EXPECT_EQ(relay.wait(), 0);
}

TEST(GuiModules, ServiceWithoutItsShellModuleEndsWith101) {
  TempHome home;
  Process::Options o;
  o.program = lone_executable(home);
  o.env = home.env();
  o.capture_stderr = true;
  Process service(o);
  service.read_all_stderr(20s);
  EXPECT_EQ(service.wait(20s), 101);
  const std::string log = home.read_log();
  EXPECT_THAT(log, HasSubstr("] [panic] PANIC at "));
  EXPECT_THAT(log, HasSubstr(": error while running ombrix service: "));
  EXPECT_THAT(log, HasSubstr("ombrix-service-shell.so"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("tray built")));
}

TEST(GuiModules, ServiceOnADisplayStartsWithoutWebEngineOrOpenGl) {
  TempHome home;
  ipc_test::SessionBus bus(home);
  desktop_test::XServer x(home);
  Process::Options o;
  o.env = home.env(desktop_test::desktop_env(x, bus));
  o.capture_stderr = true;
  Process service(o);
  ASSERT_TRUE(home.wait_for_log("] [ipc] listening on ", 20s)) << home.read_log();
  std::this_thread::sleep_for(500ms);  // the tray's first refresh has been drawn
  EXPECT_THAT(mapped_files_with(service.pid(), {"ombrix-service-shell.so"}), ::testing::SizeIs(1));
  EXPECT_EQ(mapped_files_with(service.pid(), kWindowLibraries), std::set<std::string>{});
  service.kill_now();
  // Qt took the main thread for its own, though the icon was decoded on another one first.
  EXPECT_THAT(service.read_all_stderr(5s), ::testing::Not(HasSubstr("not created in the main() thread")));
}

namespace {

// What the web engine's DevTools server lists (its pages with their titles and addresses).
std::string devtools_list(unsigned short port) {
  harness::Client c;
  if (!c.connect(port) || !c.send("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return {};
  std::string text;
  // The server keeps the connection open: the list ends with its closing bracket.
  while (auto line = c.read_line(2s)) {
    text += *line + "\n";
    if (*line == "]" || *line == "[ ]" || *line == "[]") break;
  }
  return text;
}

// The service's window processes (copies of `exe` below it) and every process below them: the
// web engine's helpers.
struct WindowTree {
  std::vector<int> windows;
  std::vector<int> all;
};
WindowTree window_tree(int service, const fs::path& exe) {
  WindowTree tree;
  std::error_code ec;
  for (int child : harness::children_of(service))
    if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec), exe, ec)) {
      tree.windows.push_back(child);
      tree.all.push_back(child);
    }
  for (size_t i = 0; i < tree.all.size(); ++i)
    for (int below : harness::children_of(tree.all[i])) tree.all.push_back(below);
  return tree;
}

double rss_mib(int pid) { return harness::status_kib(pid, "VmRSS") / 1024.0; }

// A desktop with the tray host, and the service on it serving its window's DevTools on a port.
struct WindowDesktop {
  static constexpr unsigned short kDevTools = 9333;
  inline static const std::string kTitle = "Zelvo MCP · 设置";
  TempHome home;
  ipc_test::SessionBus bus{home};
  desktop_test::TrayHost tray{home, bus};
  desktop_test::XServer x{home};
  std::map<std::string, std::optional<std::string>> desktop = desktop_test::desktop_env(x, bus);
  std::unique_ptr<Process> service;

  void start() {
    auto env = desktop;
    env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(kDevTools);
    service = harness::start_service(home, env);
    ASSERT_EQ(tray.wait_for_menu_with("设置", 30s).size(), 3u);
  }
  bool page_shown() const {
    const std::string list = devtools_list(kDevTools);
    return list.find("\"title\": \"" + kTitle + "\"") != std::string::npos &&
           list.find("\"url\": \"ombrix://app/index.html\"") != std::string::npos;
  }
  size_t opened() const { return ipc_test::count_of(home.read_log(), "] [settings] window opened\n"); }
  // 设置 from the tray, then the tree of the one window process once its page is shown.
  WindowTree open_window() const {
    EXPECT_TRUE(tray.click("设置"));
    EXPECT_TRUE(harness::wait_until([&] { return page_shown(); }, 120s, 100ms)) << devtools_list(kDevTools);
    WindowTree tree = windows();
    EXPECT_THAT(tree.windows, ::testing::SizeIs(1));
    return tree;
  }
  WindowTree windows() const { return window_tree(service->pid(), harness::service_exe()); }
  // Asks the window to close as a window manager does.
  void close_window() const {
    Process::Options search;
    search.program = "/usr/bin/xdotool";
    search.args = {"search", "--name", "^" + kTitle + "$"};
    search.env = home.env(desktop);
    search.capture_stdout = true;
    Process found(search);
    std::string id = found.read_stdout(64, 10s);
    found.wait();
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    Process::Options close;
    close.program = OMBRIX_CLOSE_WINDOW;
    close.args = {id};
    close.env = search.env;
    EXPECT_EQ(Process(close).wait(), 0);
  }
};

}  // namespace

TEST(GuiModules, WindowIsAProcessOfItsOwnThatLeavesNothingBehindWhenClosed) {
  WindowDesktop d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  std::this_thread::sleep_for(1s);  // the tray's first refreshes are done
  const double idle = rss_mib(d.service->pid());

  ASSERT_TRUE(d.tray.click("设置"));
  ASSERT_TRUE(d.home.wait_for_log("] [settings] window opened\n", 60s)) << d.home.read_log();
  ASSERT_TRUE(harness::wait_until([&] { return d.page_shown(); }, 120s, 100ms)) << devtools_list(d.kDevTools);
  const WindowTree open = d.windows();
  ASSERT_THAT(open.windows, ::testing::SizeIs(1));
  EXPECT_THAT(mapped_files_with(open.windows[0], {"ombrix-service-window.so", "libQt6WebEngineCore"}),
              ::testing::SizeIs(2));
  EXPECT_EQ(mapped_files_with(d.service->pid(), kWindowLibraries), std::set<std::string>{});

  // 设置 again while the window is open: the same process, no second window.
  ASSERT_TRUE(d.tray.click("设置"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(d.windows().windows, open.windows);
  EXPECT_EQ(d.opened(), 1u);

  // Closed: its process and the web engine's helpers end, the service's memory is what it was.
  ASSERT_NO_FATAL_FAILURE(d.close_window());
  EXPECT_TRUE(harness::wait_until([&] { return d.windows().all.empty(); }, 60s));
  for (int pid : open.all) EXPECT_TRUE(harness::wait_process_gone(pid, 5s)) << pid;
  EXPECT_TRUE(d.service->running());
  EXPECT_LT(rss_mib(d.service->pid()), idle + 15) << "idle: " << idle << " MiB";

  // Opened again: a fresh process with the page.
  ASSERT_TRUE(d.tray.click("设置"));
  EXPECT_TRUE(harness::wait_until([&] { return d.opened() == 2; }, 60s));
  EXPECT_TRUE(harness::wait_until([&] { return d.page_shown(); }, 120s, 100ms)) << devtools_list(d.kDevTools);
  const WindowTree reopened = d.windows();
  ASSERT_THAT(reopened.windows, ::testing::SizeIs(1));
  EXPECT_NE(reopened.windows, open.windows);
  const std::string log = d.home.read_log();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("open failed")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("PANIC")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("window process ended")));
}

TEST(GuiModules, WindowProcessEndsWhenTheServiceIsKilled) {
  WindowDesktop d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const WindowTree open = d.open_window();
  ASSERT_THAT(open.windows, ::testing::SizeIs(1));
  d.service->kill_now(9);
  EXPECT_EQ(d.service->wait(10s), 128 + 9);
  for (int pid : open.all) EXPECT_TRUE(harness::wait_process_gone(pid, 30s)) << pid;
}

// The window's process, held (SIGSTOP) before it could say "ready": the tray answers throughout, a
// second 设置 starts nothing more, and after 30 s the start is given up and the process ended.
TEST(GuiModules, TrayAnswersWhileTheWindowStartsAndAStartThatHangsIsGivenUp) {
  WindowDesktop d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  ASSERT_TRUE(d.tray.click("设置"));
  std::vector<int> started;
  ASSERT_TRUE(harness::wait_until([&] { return !(started = d.windows().windows).empty(); }, 10s, 5ms));
  ASSERT_EQ(::kill(started[0], SIGSTOP), 0);
  EXPECT_EQ(d.tray.menu().size(), 3u);
  ASSERT_TRUE(d.tray.click("设置"));
  EXPECT_EQ(d.tray.menu().size(), 3u);
  EXPECT_EQ(d.windows().windows, started);

  const std::string reason = "the window process did not show its window within 30 s";
  ASSERT_TRUE(d.home.wait_for_log("] [settings] open failed: " + reason + "\n", 45s)) << d.home.read_log();
  EXPECT_TRUE(harness::wait_process_gone(started[0], 10s));
  EXPECT_THAT(d.home.read_log(), HasSubstr("] [notify] show: ⚠ 设置窗口打开失败 | " + reason + "\n"));
  EXPECT_EQ(d.opened(), 0u);

  // The next click starts afresh.
  ASSERT_TRUE(d.tray.click("设置"));
  EXPECT_TRUE(harness::wait_until([&] { return d.opened() == 1; }, 60s)) << d.home.read_log();
  EXPECT_NE(d.windows().windows, started);
}

// An open window whose process stops answering (held with SIGSTOP) is gone within seconds: it is
// ended with every helper of its web engine, and 设置 opens a fresh one.
TEST(GuiModules, AWindowProcessThatStopsAnsweringIsEndedAndReplaced) {
  WindowDesktop d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const WindowTree open = d.open_window();
  ASSERT_THAT(open.windows, ::testing::SizeIs(1));
  ASSERT_EQ(::kill(open.windows[0], SIGSTOP), 0);

  ASSERT_TRUE(d.home.wait_for_log("] [settings] window process not answering → ended\n", 20s)) << d.home.read_log();
  for (int pid : open.all) EXPECT_TRUE(harness::wait_process_gone(pid, 30s)) << pid;
  ASSERT_TRUE(d.tray.click("设置"));
  EXPECT_TRUE(harness::wait_until([&] { return d.opened() == 2; }, 60s)) << d.home.read_log();
  const WindowTree reopened = d.windows();
  ASSERT_THAT(reopened.windows, ::testing::SizeIs(1));
  EXPECT_NE(reopened.windows, open.windows);
}

// A window process that floods its channel (a stand-in: the first one started writes "pong" lines
// without end and reads nothing) is ended with its own line; the service's memory stays where it
// was, its tray keeps answering, and the next 设置 opens a window afresh.
TEST(GuiModules, AWindowProcessThatFloodsItsChannelIsEndedAndReplaced) {
  WindowDesktop d;
  d.desktop["LD_PRELOAD"] = OMBRIX_WINDOW_FLOOD;
  d.desktop["OMBRIX_FLOOD_ONCE"] = (d.home.root() / "flooded").string();
  ASSERT_NO_FATAL_FAILURE(d.start());
  std::this_thread::sleep_for(1s);  // the tray's first refreshes are done
  const size_t peak_before = harness::peak_resident_kib(d.service->pid());

  ASSERT_TRUE(d.tray.click("设置"));
  ASSERT_TRUE(d.home.wait_for_log("] [settings] window process flooding its channel → ended\n", 30s))
      << d.home.read_log();
  EXPECT_TRUE(fs::exists(d.home.root() / "flooded"));
  EXPECT_EQ(d.tray.menu().size(), 3u);
  EXPECT_LT(harness::peak_resident_kib(d.service->pid()), peak_before + 64 * 1024);
  EXPECT_TRUE(harness::wait_until([&] { return d.windows().all.empty(); }, 20s));

  ASSERT_TRUE(d.tray.click("设置"));
  EXPECT_TRUE(harness::wait_until([&] { return d.opened() == 1; }, 60s)) << d.home.read_log();
  EXPECT_TRUE(d.service->running());
}

// 退出 while the window's process is stopped: the service ends at once with code 0, and no process
// of its tree remains.
TEST(GuiModules, QuitWithAStoppedWindowProcessLeavesNothingBehind) {
  WindowDesktop d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const WindowTree open = d.open_window();
  ASSERT_THAT(open.windows, ::testing::SizeIs(1));
  ASSERT_EQ(::kill(open.windows[0], SIGSTOP), 0);

  ASSERT_TRUE(d.tray.click("退出"));
  EXPECT_EQ(d.service->wait(10s), 0);
  for (int pid : open.all) EXPECT_TRUE(harness::wait_process_gone(pid, 30s)) << pid;
}

TEST(GuiModules, WithoutTheWindowModuleOpeningFailsWithItsReasonAndIsTriedAgain) {
  TempHome home;
  const fs::path exe = harness::install_service(home.root() / "install");
  fs::remove(exe.parent_path() / platform::kWindowModuleName);
  ipc_test::SessionBus bus(home);
  desktop_test::TrayHost tray(home, bus);
  desktop_test::XServer x(home);
  auto service = harness::start_service(home, desktop_test::desktop_env(x, bus), exe);
  ASSERT_EQ(tray.wait_for_menu_with("设置", 30s).size(), 3u) << home.read_log();
  const fs::path missing = exe.parent_path() / platform::kWindowModuleName;
  const std::string failed =
      "] [settings] open failed: " + missing.string() + ": cannot open shared object file: No such file or directory\n";
  for (size_t clicks = 1; clicks <= 2; ++clicks) {
    ASSERT_TRUE(tray.click("设置"));
    EXPECT_TRUE(harness::wait_until([&] { return ipc_test::count_of(home.read_log(), failed) == clicks; }, 20s))
        << home.read_log();
  }
  // Each window process that could not show its window has ended and been reaped.
  EXPECT_TRUE(harness::wait_until([&] { return window_tree(service->pid(), exe).all.empty(); }, 20s));
  EXPECT_TRUE(service->running());
  EXPECT_THAT(home.read_log(), ::testing::Not(HasSubstr("window opened")));
}
