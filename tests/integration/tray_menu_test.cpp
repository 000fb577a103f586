// The tray of the real service on a desktop of the test's own (an X display and a tray host on a
// private session bus), and without any tray host at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "desktop_support.h"
#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoTray = "no tray available yet (the icon appears once a tray host starts)";

TEST(TrayMenu, WithoutATrayHostTheServiceSaysSoInTheLogAndOnStandardError) {
  harness::TempHome home;
  harness::Process::Options o;
  o.env = home.env();  // offscreen: no tray host there
  o.capture_stderr = true;
  harness::Process service(o);
  ASSERT_TRUE(home.wait_for_log("listening on 127.0.0.1:17374", 20s)) << home.read_log();
  EXPECT_THAT(home.read_log(), HasSubstr(std::string("] [tray] ") + kNoTray + "\n"));
  EXPECT_THAT(service.read_all_stderr(2s), HasSubstr(std::string("ombrix-service: ") + kNoTray + "\n"));
}

// A tray host that starts after the service still gets its icon, with the menu as it is then, and
// its clicks act.
TEST(TrayMenu, ATrayHostThatStartsAfterTheServiceShowsTheIcon) {
  harness::TempHome home;
  desktop_test::XServer display(home);
  ipc_test::SessionBus bus(home);
  harness::Process::Options o;
  o.env = home.env(desktop_test::desktop_env(display, bus));
  o.capture_stderr = true;
  harness::Process service(o);
  ASSERT_TRUE(home.wait_for_log("listening on 127.0.0.1:17374", 20s)) << home.read_log();
  EXPECT_THAT(home.read_log(), HasSubstr(kNoTray));
  desktop_test::TrayHost host(home, bus);
  const std::vector<std::string> menu = {"!插件离线 · 等浏览器打开（未登录）", "设置", "退出"};
  ASSERT_EQ(host.wait_for_menu_with("退出", 20s), menu) << home.read_log();
  ASSERT_TRUE(host.click("退出"));
  EXPECT_EQ(service.wait(10s), 0);
}

// The way a user ends the service: 退出 in the tray's menu. The log says so, run.flag goes, the
// process ends with 0, and the core agent it started ends soon after.
TEST(TrayMenu, QuitEndsTheServiceAndItsCoreAgent) {
  harness::TempHome home;
  desktop_test::XServer display(home);
  ipc_test::SessionBus bus(home);
  desktop_test::TrayHost host(home, bus);
  harness::Process::Options o;
  auto env = desktop_test::desktop_env(display, bus);
  env["OMBRIX_AGENT_CORE"] = std::nullopt;
  o.env = home.env(env);
  harness::Process service(o);
  const std::vector<std::string> menu = {"!插件离线 · 等浏览器打开（未登录）", "设置", "退出"};
  ASSERT_EQ(host.wait_for_menu_with("退出", 20s), menu) << home.read_log();
  ASSERT_TRUE(home.wait_for_log("core agent started (device \"Zelvo MCP\"", 20s)) << home.read_log();
  ASSERT_TRUE(home.wait_for_log("listening on 127.0.0.1:17374", 20s)) << home.read_log();
  std::vector<int> agents = harness::agents_of(home);
  EXPECT_EQ(agents.size(), 1u);
  ASSERT_TRUE(fs::exists(home.data_dir() / "run.flag"));

  ASSERT_TRUE(host.click("退出"));
  EXPECT_EQ(service.wait(10s), 0);
  const std::string log = home.read_log();
  const size_t quit = log.find("] [tray] user quit\n");
  const size_t cleared = log.find("] [runflag] cleared (user quit → bridge will not respawn)\n");
  EXPECT_NE(quit, std::string::npos) << log;
  EXPECT_NE(cleared, std::string::npos) << log;
  EXPECT_LT(quit, cleared);
  EXPECT_THAT(log, Not(HasSubstr(kNoTray)));
  EXPECT_FALSE(fs::exists(home.data_dir() / "run.flag"));
  for (int pid : agents) {
    EXPECT_TRUE(harness::wait_process_gone(pid, 20s)) << "agent " << pid << " outlived its service";
    ::kill(pid, SIGKILL);
  }
}

// Item texts are shown as they are: an "&" in a nickname is not taken as an access key.
TEST(TrayMenu, ANicknameWithAnAmpersandIsShownAsItIs) {
  harness::TempHome home;
  desktop_test::XServer display(home);
  ipc_test::SessionBus bus(home);
  desktop_test::TrayHost host(home, bus);
  auto service = harness::start_service(home, desktop_test::desktop_env(display, bus));
  ASSERT_EQ(host.wait_for_menu_with("退出", 20s).size(), 3u) << home.read_log();

  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  const nlohmann::json snapshot = {{"v", 1}, {"type", "auth.snapshot"}, {"data", {{"nickname", "Tom & Jerry"}}}};
  ipc_test::replies_before_sentinel(*client, snapshot.dump() + "\n");
  const std::vector<std::string> menu = {"!插件离线 · 等浏览器打开（Tom & Jerry）", "设置", "退出"};
  EXPECT_EQ(host.wait_for_menu_with(menu[0], 20s), menu) << home.read_log();
}

}  // namespace
