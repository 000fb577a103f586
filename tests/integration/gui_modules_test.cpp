// Which libraries each mode loads: the bridge and the relay run on a machine without a display
// and never load Qt; the resident service loads its shell module from beside the executable, and
// neither the web engine nor an OpenGL stack until the settings window first opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "desktop_support.h"
#include "harness.h"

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

std::string header(uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 24) & 0xFF)};
}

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
  ASSERT_TRUE(bridge.write_stdin(header(static_cast<uint32_t>(ping.size())) + ping));
  const std::string length = bridge.read_stdout(4, 15s);
  ASSERT_EQ(length.size(), 4u);
  const uint32_t n = static_cast<unsigned char>(length[0]) | static_cast<unsigned char>(length[1]) << 8 |
                     static_cast<unsigned char>(length[2]) << 16 | static_cast<unsigned char>(length[3]) << 24;
  EXPECT_THAT(bridge.read_stdout(n), HasSubstr(R"("type":"hello.pong")"));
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
  auto service = harness::start_service(
      home, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(home.wait_for_log("] [tray] tray built"));
  std::this_thread::sleep_for(500ms);  // the tray's first refresh has been drawn
  EXPECT_THAT(mapped_files_with(service->pid(), {"ombrix-service-shell.so"}), ::testing::SizeIs(1));
  EXPECT_EQ(mapped_files_with(service->pid(), kWindowLibraries), std::set<std::string>{});
}
