// The desktop entries the service writes, checked by the freedesktop validator
// (desktop-file-validate): the two launchers, the hidden entry of the notifications' identity and
// the autostart entry, for an executable whose path needs quoting in Exec.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using harness::Process;
using harness::TempHome;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kValidator = "/usr/bin/desktop-file-validate";

TEST(DesktopEntries, EveryEntryTheServiceWritesValidates) {
  if (!fs::exists(kValidator)) GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
  TempHome home;
  const fs::path exe = harness::install_service(home.root() / "o'neil's apps" / "$x; y %u");
  const fs::path desktop = home.root() / "home" / "Desktop";
  fs::create_directories(desktop);
  const fs::path applications = home.root() / "xdg-data" / "applications";
  const fs::path autostart = home.root() / "xdg-config" / "autostart" / "ombrix-service.desktop";
  {
    auto service = harness::start_service(home, {}, exe);
    ASSERT_TRUE(home.wait_for_log("] [shortcuts] created", 10s)) << home.read_log();
    ASSERT_TRUE(harness::wait_until([&] { return fs::exists(applications / "cn.zelvo.mcp.desktop"); }, 10s));
  }
  ASSERT_TRUE(harness::wait_port_free());

  // Autostart switched on through the settings page's command, as the settings window does it.
  Process::Options host;
  host.program = OMBRIX_PAGE_COMMAND_HOST;
  host.env = home.env();
  host.in = harness::Stdin::Pipe;
  host.capture_stdout = true;
  Process commands(host);
  ASSERT_TRUE(commands.write_stdin(R"({"id":"1","command":"cmd_set_autostart","args":"{\"on\":true}"})" "\n"));
  const std::string answer = R"({"id":"1","ok":true,"value":true})" "\n";
  EXPECT_EQ(commands.read_stdout(answer.size(), 10s), answer);
  commands.close_stdin();
  EXPECT_EQ(commands.wait(), 0);

  const std::vector<fs::path> entries = {applications / "Zelvo MCP.desktop", desktop / "Zelvo MCP.desktop",
                                         applications / "cn.zelvo.mcp.desktop", autostart};
  Process::Options o;
  o.program = kValidator;
  for (const auto& entry : entries) {
    ASSERT_TRUE(fs::exists(entry)) << entry;
    o.args.push_back(entry.string());
  }
  o.env = home.env();
  o.capture_stdout = true;
  Process validator(o);
  const std::string report = validator.read_stdout(1 << 20, 10s);
  EXPECT_EQ(validator.wait(), 0) << report;
  EXPECT_EQ(report, "");
}

}  // namespace
