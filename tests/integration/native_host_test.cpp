// The resident service registers itself as the browsers' native-messaging host and its toast
// identity where this desktop reads them; and a real Chromium then starts the bridge through that
// registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "harness.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChromeKey = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.ombrix.service";
constexpr const char* kEdgeKey = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.ombrix.service";
// The id Chromium gives the test extension, which follows from the `key` in its manifest.
constexpr const char* kTestExtensionId = "lgdmeojamcbdcojacipddomghfmameka";

fs::path config_home(const harness::TempHome& home) { return home.root() / "xdg-config"; }
fs::path data_home(const harness::TempHome& home) { return home.root() / "xdg-data"; }
fs::path chrome_root(const harness::TempHome& home) { return config_home(home) / "google-chrome"; }
fs::path edge_root(const harness::TempHome& home) { return config_home(home) / "microsoft-edge"; }
fs::path manifest_path(const harness::TempHome& home) {
  return home.localappdata() / "ombrix" / "native-host" / "com.ombrix.service.json";
}
fs::path host_file(const fs::path& browser_root) {
  return browser_root / "NativeMessagingHosts" / "com.ombrix.service.json";
}

std::string repaired_line(const harness::TempHome& home) {
  return "[nativehost] Native Messaging 注册已自愈（manifest 重写 + 注册表 2/2）→ " + manifest_path(home).string();
}

TEST(NativeHostRegistration, ServiceRegistersTheHostAndItsToastIdentity) {
  harness::TempHome home;
  const fs::path prefs = chrome_root(home) / "Default" / "Preferences";
  fs::create_directories(prefs.parent_path());
  std::ofstream(prefs) << "{\"extensions\":{\"settings\":{\"" << kTestExtensionId
                       << "\":{\"location\":8,\"path\":\"/home/u/Ombrix Extension\"}}}}";

  auto service = harness::start_service(home);
  ASSERT_TRUE(home.wait_for_log(repaired_line(home)));
  const std::string log = home.read_log();
  EXPECT_THAT(log, HasSubstr(std::string("[nativehost] 注册表键缺失：") + kChromeKey + "（自愈补写）\n"));
  EXPECT_THAT(log, HasSubstr(std::string("[nativehost] 注册表键缺失：") + kEdgeKey + "（自愈补写）\n"));
  EXPECT_THAT(log, HasSubstr(std::string("[nativehost] 探测到扩展 ID 1 个：") + kTestExtensionId + "\n"));

  const std::string manifest = harness::read_file(manifest_path(home));
  EXPECT_THAT(manifest, HasSubstr(std::string("\"allowed_origins\":[\"chrome-extension://") + kTestExtensionId + "/\"]"));
  EXPECT_THAT(manifest, HasSubstr("\"path\":\"" + fs::canonical(harness::service_exe()).string() + "\""));
  EXPECT_EQ(harness::read_file(host_file(chrome_root(home))), manifest);
  EXPECT_EQ(harness::read_file(host_file(edge_root(home))), manifest);
  EXPECT_TRUE(harness::read_file(prefs).starts_with("{\"extensions\""));  // the browser's file untouched
  EXPECT_FALSE(fs::exists(prefs.string() + ".qx-probe.tmp"));

  // The toast identity: a hidden desktop entry and the colour icon.
  const std::string entry = harness::read_file(data_home(home) / "applications" / "cn.zelvo.mcp.desktop");
  EXPECT_THAT(entry, HasSubstr("\nName=Zelvo MCP\n"));
  EXPECT_THAT(entry, HasSubstr("\nNoDisplay=true\n"));
  EXPECT_TRUE(harness::read_file(data_home(home) / "icons/hicolor/32x32/apps/cn.zelvo.mcp.png").starts_with("\x89PNG"));

  // Edge's copy deleted by hand: a second copy of the service puts it back before it ends.
  fs::remove(host_file(edge_root(home)));
  const size_t before = home.read_log().size();
  harness::Process::Options o;
  o.env = home.env();
  harness::Process second(o);
  EXPECT_EQ(second.wait(30s), 0);
  const std::string later = home.read_log().substr(before);
  EXPECT_THAT(later, HasSubstr(std::string("[nativehost] 注册表键缺失：") + kEdgeKey + "（自愈补写）\n"));
  EXPECT_THAT(later, Not(HasSubstr("探测到扩展")));  // the origins came from the manifest
  EXPECT_THAT(later, HasSubstr(repaired_line(home)));
  EXPECT_EQ(harness::read_file(host_file(edge_root(home))), manifest);
}

// Headless Chromium on the Chrome profile root of `home` with the test extension loaded; its
// console lines go to `log_file`, its own standard error nowhere.
std::unique_ptr<harness::Process> start_chromium(const harness::TempHome& home, const fs::path& chromium,
                                                 const fs::path& extension, const fs::path& log_file) {
  harness::Process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", "exec \"$0\" \"$@\" 2>/dev/null", chromium.string(),
            "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-quic",
            "--user-data-dir=" + chrome_root(home).string(), "--load-extension=" + extension.string(),
            "--enable-logging", "--log-file=" + log_file.string(), "about:blank"};
  o.env = home.env();
  return std::make_unique<harness::Process>(o);
}

// Chromium, shut down the way a user closes it, writes its profile files on the way out.
void stop_chromium(harness::Process& chromium) {
  chromium.kill_now(SIGTERM);
  if (!chromium.wait(30s)) chromium.kill_now(SIGKILL);
  chromium.wait(5s);
}

TEST(NativeHostChromium, ExtensionReachesTheServiceThroughTheRegisteredHost) {
  auto chromium = platform::find_program("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (Debian package chromium); skipping the browser test";

  harness::TempHome home;
  // The probe looks for the extension by the words in its folder's path.
  const fs::path extension = home.root() / "Ombrix Extension";
  fs::create_directories(extension);
  fs::copy(harness::source_dir() / "tests" / "integration" / "native_host_extension", extension,
           fs::copy_options::recursive);

  // First start: Chromium installs the extension into its profile; no host is registered yet.
  {
    const fs::path log = home.root() / "chromium-1.log";
    auto browser = start_chromium(home, *chromium, extension, log);
    ASSERT_TRUE(harness::wait_for_text(log, std::string("OMBRIX-TEST started ") + kTestExtensionId, 60s))
        << harness::read_file(log);
    stop_chromium(*browser);
  }
  ASSERT_THAT(harness::read_file(chrome_root(home) / "Default" / "Preferences"), HasSubstr(kTestExtensionId));

  // The service finds the extension in that profile and registers the host for it.
  auto service = harness::start_service(home);
  ASSERT_TRUE(home.wait_for_log(repaired_line(home)));
  EXPECT_THAT(home.read_log(), HasSubstr(std::string("[nativehost] 探测到扩展 ID 1 个：") + kTestExtensionId + "\n"));
  ASSERT_TRUE(fs::exists(host_file(chrome_root(home))));

  // Second start: the extension's connectNative starts our bridge, which relays its hello.
  const fs::path log = home.root() / "chromium-2.log";
  auto browser = start_chromium(home, *chromium, extension, log);
  const bool acked = harness::wait_for_text(log, "hello.ack", 60s);
  const std::string console = harness::read_file(log);
  stop_chromium(*browser);
  EXPECT_TRUE(acked) << console;
  EXPECT_THAT(console, HasSubstr("OMBRIX-TEST reply"));
  EXPECT_THAT(console, HasSubstr("m_e2e_1"));  // the ack answers our hello
  const std::string service_log = home.read_log();
  EXPECT_THAT(service_log, HasSubstr("[bridge] started (spawned by browser)"));
  EXPECT_THAT(service_log, HasSubstr(std::string("[registry] hello from chrome v1.0 (") + kTestExtensionId + " build e2e)"));
}

}  // namespace
