// Toasts of the real service through a private D-Bus session bus, with the tests' own notification
// server accepting or refusing them, and the toast identity in the desktop's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "harness.h"
#include "ipc_support.h"

using namespace std::chrono_literals;
using ipc_test::replies_before_sentinel;

namespace {

const std::string kNotify =
    "{\"v\":1,\"type\":\"notify.show\",\"id\":\"n1\",\"data\":{\"level\":\"success\",\"title\":\"任务\",\"body\":\"B \\\"q\\\"\"}}\n";

// The notify.result for `line`, which comes once the desktop has answered the toast.
std::string notify_result(harness::Client& client, const std::string& line, std::chrono::seconds timeout = 10s) {
  EXPECT_TRUE(client.send(line));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = client.read_line(1s);
    if (reply && reply->find("\"type\":\"notify.result\"") != std::string::npos) return ipc_test::masked(*reply);
  }
  return "";
}

// The service on a private session bus beside the tests' notification server in `mode`, with one
// client connected.
struct NotifyingService {
  explicit NotifyingService(const std::string& mode)
      : server(home, bus, mode),
        service(harness::start_service(home, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}})),
        client(harness::connect_when_up(5s)) {}
  harness::TempHome home;
  ipc_test::SessionBus bus{home};
  ipc_test::NotificationServer server;
  std::unique_ptr<harness::Process> service;
  std::optional<harness::Client> client;
};

TEST(ToastDbus, AcceptedNotificationIsShown) {
  NotifyingService s("accept");
  auto& [home, bus, server, service, client] = s;
  ASSERT_TRUE(client);
  EXPECT_EQ(notify_result(*client, kNotify),
            R"({"v":1,"type":"notify.result","id":"ID","replyTo":"n1","ts":T,"data":{"shown":true,"toastId":"n1"}})");
  // The self-test's notice goes out at once too.
  replies_before_sentinel(*client, "{\"v\":1,\"type\":\"task.report\",\"data\":{\"taskId\":\"t\",\"kind\":\"test.ping\","
                                   "\"event\":\"done\",\"note\":\"pong 往返 3ms\"}}\n");
  ASSERT_TRUE(harness::wait_until([&] { return server.calls().size() == 2; }, 10s));
  auto calls = server.calls();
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

std::string self_test_report(int n) {
  return "{\"v\":1,\"type\":\"task.report\",\"id\":\"r" + std::to_string(n) +
         "\",\"data\":{\"taskId\":\"t\",\"kind\":\"test.ping\",\"event\":\"done\",\"note\":\"pong 往返 3ms\"}}\n";
}

// A notification server that never answers holds up no connection: what is sent after the toasts
// is answered at once, each toast's outcome comes when the desktop's time is up, and toasts beyond
// the queue's room fail at once.
TEST(ToastDbus, AServerThatNeverAnswersHoldsUpNoConnection) {
  NotifyingService s("hang");
  auto& [home, bus, server, service, client] = s;
  ASSERT_TRUE(client);
  std::string lines = kNotify;
  constexpr int kReports = 40, kPings = 20;
  for (int i = 0; i < kReports; ++i) lines += self_test_report(i);
  for (int i = 0; i < kPings; ++i) lines += "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"p" + std::to_string(i) + "\"}\n";
  ASSERT_TRUE(client->send(lines));

  std::vector<std::string> types;
  std::string result;
  while (types.size() < size_t{kReports + kPings + 1}) {
    auto line = client->read_line(20s);
    ASSERT_TRUE(line) << "replies so far: " << types.size();
    auto type = nlohmann::json::parse(*line).value("type", "");
    if (type == "notify.result") result = ipc_test::masked(*line);
    types.push_back(type);
  }
  // One reply per line, in order: the toast's outcome (not shown: the desktop never answered),
  // then every report and ping.
  EXPECT_EQ(types[0], "notify.result");
  EXPECT_EQ(std::count(types.begin(), types.end(), "task.ack"), kReports);
  EXPECT_EQ(std::count(types.begin(), types.end(), "hello.pong"), kPings);
  EXPECT_EQ(result,
            R"({"v":1,"type":"notify.result","id":"ID","replyTo":"n1","ts":T,"data":{"shown":false,"toastId":"n1"}})");
  const std::string log = home.read_log();
  EXPECT_NE(log.find("] [notify] send failed: too many notifications waiting to be sent\n"), std::string::npos) << log;
  EXPECT_GE(server.calls().size(), 1u);
  EXPECT_TRUE(service->running());
}

// A connection's lines are answered one after another, the toast's outcome before the next line:
// a client that half-closes after notify.show and hello.ping gets both replies, in that order.
TEST(ToastDbus, NotifyResultComesInTurnAndBeforeTheEndOfAHalfClosedConnection) {
  NotifyingService s("accept");
  auto& [home, bus, server, service, client] = s;
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(kNotify + "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"p1\"}\n"));
  client->shutdown_write();
  auto first = client->read_line(10s);
  auto second = client->read_line(10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(ipc_test::masked(*first),
            R"({"v":1,"type":"notify.result","id":"ID","replyTo":"n1","ts":T,"data":{"shown":true,"toastId":"n1"}})");
  EXPECT_NE(second->find("\"type\":\"hello.pong\",\"id\""), std::string::npos) << *second;
  EXPECT_NE(second->find("\"replyTo\":\"p1\""), std::string::npos) << *second;
  EXPECT_EQ(client->read_line(5s), std::nullopt);  // then the service ends the stream
}

// The numbers of the process's open descriptors, lowest first.
std::vector<int> open_descriptors(int pid) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::stoi(entry.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The toasts' bus connection is made at start: a service whose descriptors are all taken (by
// idle connections) still sends its first toast, or says it could not, and carries on.
TEST(ToastDbus, FirstToastNeedsNoNewDescriptor) {
  NotifyingService s("accept");
  auto& [home, bus, server, service, client] = s;
  ASSERT_TRUE(client);
  replies_before_sentinel(*client, "");  // the connection is accepted and held

  // A limit just above the highest descriptor, and idle connections, accepted and held, in every
  // number left below it: no descriptor to spare, and none asked for by the listener afterwards
  // (no connection comes any more).
  const std::vector<int> fds = open_descriptors(service->pid());
  const size_t limit = static_cast<size_t>(fds.back()) + 1;
  harness::Process::Options o;
  o.program = "/usr/bin/prlimit";
  o.args = {"--pid", std::to_string(service->pid()), "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)};
  ASSERT_EQ(harness::Process(o).wait(), 0);
  std::vector<harness::Client> idle(limit - fds.size());
  for (auto& c : idle) ASSERT_TRUE(c.connect());
  ASSERT_TRUE(harness::wait_until([&] { return open_descriptors(service->pid()).size() == limit; }, 10s))
      << open_descriptors(service->pid()).size() << " of " << limit;

  auto acks = replies_before_sentinel(*client, self_test_report(1));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_NE(acks[0].find("\"type\":\"task.ack\""), std::string::npos);
  EXPECT_TRUE(harness::wait_until(
      [&] { return server.calls().size() == 1 || home.read_log().find("] [notify] send failed: ") != std::string::npos; },
      10s))
      << home.read_log();
  EXPECT_TRUE(service->running());
  replies_before_sentinel(*client, "");  // still answering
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
