// Toasts of the Windows program under Wine: with stand-in WinRT toast classes registered in the
// prefix, what the service shows (the notifier's application id and the toast's XML) is recorded;
// without them every toast fails with the system's error.
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "service_home.h"

namespace {

using namespace win32_test;
using nlohmann::json;

constexpr const wchar_t* kToastClasses[] = {L"Windows.UI.Notifications.ToastNotificationManager",
                                            L"Windows.UI.Notifications.ToastNotification",
                                            L"Windows.Data.Xml.Dom.XmlDocument"};

std::wstring class_key(const wchar_t* name) {
  return std::wstring(L"Software\\Microsoft\\WindowsRuntime\\ActivatableClassId\\") + name;
}

// The stand-in DLL registered as the toast classes for as long as the object lives: the Wine
// prefix is the same for every test, so the registrations go again whatever way the test ends.
class ToastStandIn {
 public:
  ToastStandIn() {
    wchar_t dll[MAX_PATH];
    const DWORD n = GetFullPathNameW(platform::win32::to_wide(OMBRIX_TOAST_STANDIN_DLL).c_str(), MAX_PATH, dll,
                                     nullptr);
    EXPECT_TRUE(n > 0 && n < MAX_PATH);
    for (const wchar_t* name : kToastClasses) {
      HKEY key = nullptr;
      LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, class_key(name).c_str(), 0, nullptr,
                                       REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
      EXPECT_EQ(status, ERROR_SUCCESS);
      status = RegSetValueExW(key, L"DllPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll), (n + 1) * sizeof(wchar_t));
      RegCloseKey(key);
      EXPECT_EQ(status, ERROR_SUCCESS);
    }
  }
  ~ToastStandIn() {
    for (const wchar_t* name : kToastClasses) {
      (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, class_key(name).c_str());
      (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, class_key(name).c_str());
    }
  }
  ToastStandIn(const ToastStandIn&) = delete;
  ToastStandIn& operator=(const ToastStandIn&) = delete;
};

std::string envelope(const std::string& type, const std::string& id, json data) {
  return json{{"v", 1}, {"type", type}, {"id", id}, {"data", std::move(data)}}.dump() + "\n";
}

// The reply of the given type, skipping others; nullopt when the connection ends first.
std::optional<json> reply_of_type(Client& client, const std::string& type) {
  while (auto line = client.read_line(10s)) {
    json reply = json::parse(*line, nullptr, false);
    if (reply.is_object() && reply.value("type", "") == type) return reply;
  }
  return std::nullopt;
}

// The toasts the stand-in recorded, once there are `count` of them.
std::vector<json> recorded_toasts(const fs::path& record, size_t count) {
  std::vector<json> toasts;
  for (int i = 0; i < 200; ++i) {
    toasts.clear();
    std::istringstream lines(read_file(record));
    for (std::string line; std::getline(lines, line);) toasts.push_back(json::parse(line, nullptr, false));
    if (toasts.size() >= count) break;
    std::this_thread::sleep_for(50ms);
  }
  return toasts;
}

std::string toast_xml(const std::string& heading, const std::string& body) {
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + heading + "</text><text>" + body +
         "</text></binding></visual></toast>";
}

TEST(WindowsToasts, ADoneTaskAndNotifyShowAreShownUnderTheAppIdWithTheirTextsEscaped) {
  ToastStandIn stand_in;
  TempHome home;
  const fs::path record = home.root() / "toasts.jsonl";
  auto service = start_service(home, {{"OMBRIX_TOAST_RECORD", path_utf8(record)}});
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.read_log();
  auto client = connect_when_up();
  ASSERT_TRUE(client);

  // A kind the board has no label for is its own label: the heading carries it.
  const std::string done = envelope("task.report", "r1",
                                    {{"taskId", "t1"},
                                     {"event", "done"},
                                     {"kind", "k<&\"'\x01"},
                                     {"note", "a<b>&\"c\" 'd'\x02\x1F\x7F\ttab\nline"}});
  ASSERT_TRUE(client->send(done));
  ASSERT_TRUE(reply_of_type(*client, "task.ack"));
  const std::string show = envelope("notify.show", "n1", {{"title", "Zelvo & co"}, {"body", "</text>"}});
  ASSERT_TRUE(client->send(show));
  const auto result = reply_of_type(*client, "notify.result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["data"], (json{{"shown", true}, {"toastId", "n1"}})) << result->dump();

  const auto toasts = recorded_toasts(record, 2);
  ASSERT_EQ(toasts.size(), 2u) << home.read_log();
  for (const json& toast : toasts) EXPECT_EQ(toast.value("appId", ""), "cn.zelvo.mcp") << toast.dump();
  EXPECT_EQ(toasts[0].value("xml", ""),
            toast_xml("\xE2\x9C\x93 k&lt;&amp;&quot;&apos;\xEF\xBF\xBD\xE5\xAE\x8C\xE6\x88\x90",
                      "a&lt;b&gt;&amp;&quot;c&quot; &apos;d&apos;\xEF\xBF\xBD\xEF\xBF\xBD\x7F\ttab\nline"));
  EXPECT_EQ(toasts[1].value("xml", ""), toast_xml("Zelvo &amp; co", "&lt;/text&gt;"));
  EXPECT_EQ(home.read_log().find("send failed"), std::string::npos) << home.read_log();
}

TEST(WindowsToasts, WithoutTheToastClassesAToastFailsWithTheSystemsErrorAndIsNotShown) {
  TempHome home;
  auto service = start_service(home);
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.read_log();
  auto client = connect_when_up();
  ASSERT_TRUE(client);
  const std::string show = envelope("notify.show", "n2", {{"level", "warn"}, {"title", "t"}, {"body", "b"}});
  ASSERT_TRUE(client->send(show));
  const auto result = reply_of_type(*client, "notify.result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["data"], (json{{"shown", false}, {"toastId", "n2"}})) << result->dump();
  const std::string log = home.read_log();
  const size_t shown = log.find("[notify] show: \xE2\x9A\xA0 t | b");
  const size_t failed = log.find("[notify] send failed: RoGetActivationFactory(Windows.UI.Notifications."
                                 "ToastNotificationManager): ");
  ASSERT_NE(shown, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(shown, failed);
  EXPECT_NE(log.find("(0x80040154)", failed), std::string::npos) << log;
}

}  // namespace
