// Toasts of the real service through a private D-Bus session bus, with the tests' own notification
// server accepting or refusing them, and the toast identity in the desktop's files.
#include <gtest/gtest.h>

#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;
using ipc_test::replies_before_sentinel;

namespace {

const std::string kNotify =
    "{\"v\":1,\"type\":\"notify.show\",\"id\":\"n1\",\"data\":{\"level\":\"success\",\"title\":\"任务\",\"body\":\"B \\\"q\\\"\"}}\n";

std::string notify_result(harness::Client& client, const std::string& line) {
  auto lines = replies_before_sentinel(client, line);
  return lines.size() == 1 ? ipc_test::masked(lines[0]) : "";
}

TEST(ToastDbus, AcceptedNotificationIsShown) {
  harness::TempHome home;
  ipc_test::SessionBus bus(home);
  ipc_test::NotificationServer server(home, bus, "accept");
  auto service = harness::start_service(home, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  EXPECT_EQ(notify_result(*client, kNotify),
            R"({"v":1,"type":"notify.result","id":"ID","replyTo":"n1","ts":T,"data":{"shown":true,"toastId":"n1"}})");
  // The self-test's notice goes out at once too.
  replies_before_sentinel(*client, "{\"v\":1,\"type\":\"task.report\",\"data\":{\"taskId\":\"t\",\"kind\":\"test.ping\","
                                   "\"event\":\"done\",\"note\":\"pong 往返 3ms\"}}\n");
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["app_name"], "Zelvo MCP");  // the registered display name
  EXPECT_EQ(calls[0]["summary"], "✓ 任务");
  EXPECT_EQ(calls[0]["body"], "B \"q\"");
  EXPECT_EQ(calls[0]["expire_timeout"], -1);
  // Every toast names our desktop entry and carries the icon file the toast identity writes.
  const std::string icon = (home.root() / "xdg-data/icons/hicolor/32x32/apps/cn.zelvo.mcp.png").string();
  EXPECT_EQ(harness::read_file(icon).substr(0, 8), "\x89PNG\r\n\x1a\n");
  for (const auto& call : calls) {
    EXPECT_EQ(call["app_icon"], icon);
    EXPECT_EQ(call["hints"], (nlohmann::json{{"desktop-entry", "cn.zelvo.mcp"}}));
  }
  EXPECT_EQ(calls[1]["summary"], "✓ 链路自测通过");
  EXPECT_EQ(calls[1]["body"], "连接正常 · 响应 3ms");
  std::string log = home.read_log();
  EXPECT_NE(log.find("] [notify] show: ✓ 任务 | B \"q\"\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("send failed"), std::string::npos);
}

TEST(ToastDbus, RefusedOrUndeliverableNotificationReportsTheBusError) {
  struct Case {
    const char* name;
    bool bus;
    const char* server;  // nullptr: nobody owns the notification name
    const char* error;   // the text after "send failed: ", or nullptr to accept any
  } cases[] = {
      {"server refuses", true, "refuse", "notifications are turned off"},
      {"no notification server", true, nullptr,
       "The name org.freedesktop.Notifications was not provided by any .service files"},
      {"no session bus", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempHome home;
    std::optional<ipc_test::SessionBus> bus;
    std::optional<ipc_test::NotificationServer> server;
    std::map<std::string, std::optional<std::string>> env;
    if (c.bus) {
      bus.emplace(home);
      env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
      if (c.server) server.emplace(home, *bus, c.server);
    }
    auto service = harness::start_service(home, env);
    auto client = harness::connect_when_up(5s);
    ASSERT_TRUE(client);
    EXPECT_EQ(notify_result(*client, kNotify),
              R"({"v":1,"type":"notify.result","id":"ID","replyTo":"n1","ts":T,"data":{"shown":false,"toastId":"n1"}})");
    std::string log = home.read_log();
    auto show = log.find("] [notify] show: ✓ 任务 | B \"q\"\n");
    auto failed = log.find("] [notify] send failed: ", show);
    ASSERT_NE(show, std::string::npos) << log;
    ASSERT_NE(failed, std::string::npos) << log;  // after the show line
    if (c.error) {
      EXPECT_NE(log.find(std::string("send failed: ") + c.error + "\n"), std::string::npos) << log;
    }
    EXPECT_TRUE(service->running());
  }
}

TEST(ToastDbus, IdentityIsRegisteredAtEachStart) {
  harness::TempHome home;
  // A store an older version kept its registrations in, damaged: it means nothing any more.
  std::filesystem::create_directories(home.localappdata() / "ombrix");
  std::ofstream(home.localappdata() / "ombrix" / "registry.json") << "{broken";
  auto service = harness::start_service(home);
  EXPECT_NE(home.read_log().find("] [notify] AUMID registered: cn.zelvo.mcp (icon ok)\n"), std::string::npos)
      << home.read_log();
  const std::string entry = harness::read_file(home.root() / "xdg-data" / "applications" / "cn.zelvo.mcp.desktop");
  EXPECT_NE(entry.find("\nName=Zelvo MCP\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nNoDisplay=true\n"), std::string::npos) << entry;
  EXPECT_EQ(harness::read_file(home.localappdata() / "ombrix" / "registry.json"), "{broken");  // left as it was
}

TEST(ToastDbus, IdentityThatCannotBeMadeIsLoggedAndTheServiceRuns) {
  harness::TempHome home;
  std::filesystem::create_directories(home.root() / "xdg-data");
  std::ofstream(home.root() / "xdg-data" / "applications") << "a file where the folder belongs";
  auto service = harness::start_service(home);
  EXPECT_NE(home.read_log().find("] [notify] AUMID register failed (code 1013：toast 可能不显示)\n"), std::string::npos)
      << home.read_log();
  EXPECT_TRUE(service->running());
}

}  // namespace
