// The service's registrations in the current user's registry under Wine: written at the start,
// visible to reg.exe, repaired after a delete, the Run value through the autostart code, and keys
// the service may not write. The Wine prefix has one registry for every test: these tests run one
// at a time (as all the program's tests do) and leave no key of theirs behind.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "core/autostart.h"
#include "platform/registrations.h"
#include "service_home.h"

namespace {

using namespace win32_test;

const std::string kChrome = platform::kChromeHostKey;
const std::string kEdge = platform::kEdgeHostKey;
const std::string kToast = platform::kToastIdentityKey;

// The keys the service writes, removed before and after each test.
class Registrations : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    for (const std::string& key : {kChrome, kEdge, kToast}) delete_registry_tree(key);
  }
};

TEST_F(Registrations, WrittenAtTheStartVisibleToRegAndRepairedAfterADelete) {
  TempHome home;
  {
    auto service = start_service(home);
    ASSERT_TRUE(home.wait_for_log(kListening)) << home.read_log();
  }
  const std::string manifest = path_utf8(manifest_of(home));
  EXPECT_TRUE(fs::is_regular_file(manifest_of(home)));
  for (const std::string& key : {kChrome, kEdge}) {
    EXPECT_EQ(registry_text(key, ""), manifest) << key;
    // reg.exe's own view (its output is not UTF-8: only the ASCII end of the path is compared).
    auto [code, out] = run_capturing(reg_exe(), {"query", "HKCU\\" + key, "/ve"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("REG_SZ"), std::string::npos) << out;
    EXPECT_NE(out.find("\\ombrix\\native-host\\com.ombrix.service.json"), std::string::npos) << out;
  }
  EXPECT_EQ(registry_text(kToast, "DisplayName"), "Zelvo MCP");
  const auto icon = registry_text(kToast, "IconUri");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->rfind("file:///", 0), 0u) << *icon;
  EXPECT_TRUE(icon->ends_with("/ombrix-service.exe")) << *icon;
  EXPECT_NE(home.read_log().find("[notify] AUMID registered: cn.zelvo.mcp (icon ok)"), std::string::npos) << home.read_log();

  // A user deletes the Chrome key and the toast identity with reg.exe: the next start writes them again.
  for (const std::string& key : {kChrome, kToast}) {
    auto [code, out] = run_capturing(reg_exe(), {"delete", "HKCU\\" + key, "/f"});
    ASSERT_EQ(code, 0) << out;
  }
  ASSERT_NE(run_capturing(reg_exe(), {"query", "HKCU\\" + kChrome, "/ve"}).first, 0);
  const size_t before = home.read_log().size();
  {
    auto service = start_service(home);
    ASSERT_TRUE(home.wait_for_log(kListening, 30s, before)) << home.read_log();
  }
  const std::string later = home.read_log().substr(before);
  EXPECT_NE(later.find("注册表键缺失：" + kChrome + "（自愈补写）"), std::string::npos) << later;
  EXPECT_EQ(later.find("注册表键缺失：" + kEdge), std::string::npos) << later;
  EXPECT_NE(later.find("（manifest 重写 + 注册表 2/2）"), std::string::npos) << later;
  EXPECT_EQ(registry_text(kChrome, ""), manifest);
  EXPECT_EQ(registry_text(kToast, "DisplayName"), "Zelvo MCP");
}

// The Run value named after the service, holding the program between double quotation marks.
TEST_F(Registrations, AutostartIsSetAndRemovedInTheRunKey) {
  HKEY run = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, platform::win32::to_wide(platform::kRunKey).c_str(), 0, nullptr, 0,
                            KEY_READ, nullptr, &run, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(run);
  auto registrations = platform::current_user_registrations({});
  const fs::path exe = utf8_path("C:\\Program Files\\Zelvo \xE8\xAE\xBE\\ombrix-service.exe");

  ASSERT_TRUE(set_autostart_value(*registrations, true, exe));
  const std::string command = "\"C:\\Program Files\\Zelvo \xE8\xAE\xBE\\ombrix-service.exe\"";
  EXPECT_EQ(registry_text(platform::kRunKey, platform::kRunValueName), command);
  std::string read;
  EXPECT_EQ(registrations->read_autostart(read), platform::kRegSuccess);
  EXPECT_EQ(read, command);

  ASSERT_TRUE(set_autostart_value(*registrations, false, exe));
  EXPECT_EQ(registry_text(platform::kRunKey, platform::kRunValueName), std::nullopt);
  EXPECT_EQ(registrations->read_autostart(read), platform::kRegNotFound);
  EXPECT_EQ(registrations->remove_autostart(), platform::kRegNotFound);
}

// A Run value of that name counts as autostart whatever its type: switching on replaces it with the
// program's command, switching off removes it.
TEST_F(Registrations, ARunValueOfAnyTypeCountsAsOn) {
  HKEY run = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, platform::win32::to_wide(platform::kRunKey).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &run, nullptr),
            ERROR_SUCCESS);
  const std::wstring name = platform::win32::to_wide(platform::kRunValueName);
  const std::wstring text = L"%ProgramFiles%\\other.exe";
  const std::string binary = "\x01\x02";
  const DWORD number = 1;
  struct Case {
    DWORD type;
    const void* data;
    DWORD bytes;
  };
  const Case cases[] = {{REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))},
                        {REG_EXPAND_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))},
                        {REG_BINARY, binary.data(), static_cast<DWORD>(binary.size())},
                        {REG_DWORD, &number, sizeof number},
                        {REG_NONE, nullptr, 0}};
  auto registrations = platform::current_user_registrations({});
  const fs::path exe = utf8_path("C:\\Zelvo\\ombrix-service.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(RegSetValueExW(run, name.c_str(), 0, c.type, static_cast<const BYTE*>(c.data), c.bytes), ERROR_SUCCESS);
    EXPECT_EQ(load_config_with_autostart(*registrations).auto_start, true);
    ASSERT_TRUE(set_autostart_value(*registrations, true, exe));
    EXPECT_EQ(registry_text(platform::kRunKey, platform::kRunValueName), "\"C:\\Zelvo\\ombrix-service.exe\"");
    ASSERT_EQ(RegSetValueExW(run, name.c_str(), 0, c.type, static_cast<const BYTE*>(c.data), c.bytes), ERROR_SUCCESS);
    ASSERT_TRUE(set_autostart_value(*registrations, false, exe));
    EXPECT_EQ(load_config_with_autostart(*registrations).auto_start, false);
  }
  RegCloseKey(run);
}

// Values of another type or beyond any path's length are not taken for a registration.
TEST_F(Registrations, AValueOfAnotherTypeIsNoRegistration) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, platform::win32::to_wide(kToast).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD number = 7;
  ASSERT_EQ(RegSetValueExW(key, L"DisplayName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::string name;
  EXPECT_EQ(platform::current_user_registrations({})->read_toast_display_name(name), ERROR_INVALID_DATA);
}

// Keys made readable but not writable for everyone: the service reports status 5 for them and
// writes the rest.
TEST_F(Registrations, KeysThatCannotBeWrittenAreReportedWithStatus5) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KRSDWD;;;WD)", SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  for (const std::string& key : {kChrome, kToast}) {
    HKEY made = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, platform::win32::to_wide(key).c_str(), 0, nullptr, 0, KEY_READ,
                              &attributes, &made, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(made);
  }
  LocalFree(descriptor);
  HKEY probe = nullptr;
  const LONG opened =
      RegOpenKeyExW(HKEY_CURRENT_USER, platform::win32::to_wide(kToast).c_str(), 0, KEY_SET_VALUE, &probe);
  if (opened == ERROR_SUCCESS) {
    RegCloseKey(probe);
    GTEST_SKIP() << "Wine grants KEY_SET_VALUE on a key whose ACL allows only reading";
  }
  ASSERT_EQ(opened, ERROR_ACCESS_DENIED);

  TempHome home;
  {
    auto service = start_service(home);
    ASSERT_TRUE(home.wait_for_log(kListening)) << home.read_log();
  }
  const std::string log = home.read_log();
  EXPECT_NE(log.find("[notify] AUMID register failed (code 5：toast 可能不显示)"), std::string::npos) << log;
  EXPECT_NE(log.find("（manifest 重写 + 注册表 1/2）"), std::string::npos) << log;
  EXPECT_EQ(registry_text(kChrome, ""), std::nullopt);
  EXPECT_EQ(registry_text(kEdge, ""), path_utf8(manifest_of(home)));
}

}  // namespace
