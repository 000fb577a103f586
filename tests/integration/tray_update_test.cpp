// The tray's download item end to end: a real service under Xvfb shows its tray icon to the tests'
// own tray host on a private session bus; a service version report over the real socket adds the
// item to the menu, and clicking it there hands the link to xdg-open (the test's own, first on PATH).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "desktop_support.h"
#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;

namespace {

// An xdg-open that records how many arguments it got and the first one.
std::filesystem::path fake_xdg_open(const harness::TempHome& home) {
  auto bin = home.root() / "bin";
  std::filesystem::create_directories(bin);
  auto record = home.root() / "xdg-open.txt";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > '" << record.string() << ".part'\n"
                                  << "mv '" << record.string() << ".part' '" << record.string() << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  return record;
}

TEST(TrayUpdate, NewerServiceVersionAddsTheDownloadItemThatOpensItsLink) {
  harness::TempHome home;
  ipc_test::SessionBus bus(home);
  ipc_test::NotificationServer notifications(home, bus, "accept");
  desktop_test::TrayHost tray(home, bus);
  desktop_test::XServer x(home);
  const auto record = fake_xdg_open(home);
  const char* path = std::getenv("PATH");
  auto env = desktop_test::desktop_env(x, bus);
  env["PATH"] = (home.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  auto service = harness::start_service(home, env);

  const std::vector<std::string> before = {"!插件离线 · 等浏览器打开（未登录）", "设置", "退出"};
  EXPECT_EQ(tray.wait_for_menu_with("设置", 20s), before);

  // A link with blanks, quotes and shell characters stays one argument.
  const std::string url = "https://dl.example.com/Zelvo MCP 1.7.0.exe?a=1&b='$(id)'";
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  nlohmann::json report = {{"v", 1},
                           {"type", "task.report"},
                           {"id", "r1"},
                           {"data",
                            {{"taskId", "t_1_svcversioncheck"},
                             {"kind", "svc.version.check"},
                             {"event", "done"},
                             {"note", "svc.latest=v1.7.0 | url=" + url}}}};
  auto replies = ipc_test::replies_before_sentinel(*client, report.dump() + "\n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("\"type\":\"task.ack\""), std::string::npos) << replies[0];

  const std::vector<std::string> after = {"!插件离线 · 等浏览器打开（未登录）", "下载新版 v1.7.0", "设置", "退出"};
  ASSERT_EQ(tray.wait_for_menu_with("下载新版 v1.7.0", 20s), after);
  ASSERT_TRUE(tray.click("下载新版 v1.7.0"));

  harness::wait_until([&] { return std::filesystem::exists(record); }, 10s, 50ms);
  EXPECT_EQ(harness::read_file(record), "1\n" + url);
  std::string log = home.read_log();
  EXPECT_NE(log.find("] [version] svc update available: v1.7.0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [version] open download url: " + url + "\n"), std::string::npos) << log;

  // The update's toast went out at once, beside the task notices' throttle.
  auto calls = notifications.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["summary"], "⚠ Zelvo MCP 有新版本");
  EXPECT_EQ(calls[0]["body"],
            "当前 v1.6.2 → 最新 v1.7.0。点托盘菜单「下载新版」获取安装器，双击覆盖安装即可（设置与数据保留）");
  EXPECT_TRUE(service->running());
}

}  // namespace
