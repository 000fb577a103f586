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
fs::path chromium_root(const harness::TempHome& home) { return config_home(home) / "chromium"; }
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
std::string found_line(const char* id) { return std::string("[nativehost] 探测到扩展 ID 1 个：") + id + "\n"; }
constexpr const char* kNoIdsLine =
    "[nativehost] 未探测到扩展 ID：本轮只修 path+注册表，装好插件后重启服务将自动补全白名单\n";

TEST(NativeHostRegistration, ServiceRegistersTheHostAndItsToastIdentity) {
  harness::TempHome home;
  const fs::path prefs = chrome_root(home) / "Default" / "Preferences";
  fs::create_directories(prefs.parent_path());
  std::ofstream(prefs) << "{\"extensions\":{\"settings\":{\"" << kTestExtensionId
                       << "\":{\"location\":8,\"path\":\"/home/u/Ombrix Extension\"}}}}";
  // What an older version left: its copy of the manifest naming a program that is gone, and a
  // temporary manifest of a writer that was killed.
  fs::create_directories(host_file(chrome_root(home)).parent_path());
  std::ofstream(host_file(chrome_root(home)))
      << "{\"allowed_origins\":[],\"name\":\"com.ombrix.service\",\"path\":\"/gone/ombrix-service\",\"type\":\"stdio\"}";
  fs::create_directories(manifest_path(home).parent_path());
  const fs::path stale = manifest_path(home).string() + ".999999999.0.tmp";
  std::ofstream(stale) << "{";

  auto service = harness::start_service(home);
  ASSERT_TRUE(home.wait_for_log(repaired_line(home)));
  const std::string log = home.read_log();
  EXPECT_THAT(log, HasSubstr(std::string("[nativehost] 注册表键缺失：") + kChromeKey + "（自愈补写）\n"));
  EXPECT_THAT(log, HasSubstr(std::string("[nativehost] 注册表键缺失：") + kEdgeKey + "（自愈补写）\n"));
  EXPECT_THAT(log, HasSubstr(found_line(kTestExtensionId)));

  const std::string manifest = harness::read_file(manifest_path(home));
  EXPECT_THAT(manifest, HasSubstr(std::string("\"allowed_origins\":[\"chrome-extension://") + kTestExtensionId + "/\"]"));
  EXPECT_THAT(manifest, HasSubstr("\"path\":\"" + fs::canonical(harness::service_exe()).string() + "\""));
  for (const fs::path& root : {chrome_root(home), chromium_root(home), edge_root(home)}) {
    EXPECT_EQ(fs::read_symlink(host_file(root)), manifest_path(home)) << root;
    EXPECT_EQ(harness::read_file(host_file(root)), manifest) << root;
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(harness::read_file(prefs).starts_with("{\"extensions\""));  // the browser's file untouched
  for (const auto& entry : fs::directory_iterator(prefs.parent_path()))
    EXPECT_FALSE(entry.path().string().ends_with(".qx-probe.tmp")) << entry.path();

  // The toast identity: a hidden desktop entry and the colour icon.
  const std::string entry = harness::read_file(data_home(home) / "applications" / "cn.zelvo.mcp.desktop");
  EXPECT_THAT(entry, HasSubstr("\nName=Zelvo MCP\n"));
  EXPECT_THAT(entry, HasSubstr("\nNoDisplay=true\n"));
  EXPECT_TRUE(harness::read_file(data_home(home) / "icons/hicolor/32x32/apps/cn.zelvo.mcp.png").starts_with("\x89PNG"));

  // Edge's link deleted by hand: a second copy of the service puts it back before it ends.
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

// Without a config home there is no browser folder to register in: the outcome says so.
TEST(NativeHostRegistration, NoConfigHomeIsNoRegistration) {
  harness::TempHome home;
  auto service = harness::start_service(home, {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  ASSERT_TRUE(home.wait_for_log("[nativehost] Native Messaging 注册已自愈（manifest 重写 + 注册表 0/2）→ " +
                                manifest_path(home).string()))
      << home.read_log();
  EXPECT_TRUE(fs::exists(manifest_path(home)));
}

// Headless Chromium on the profile root `user_data` with the test extension loaded; its console
// lines go to `log_file`, its own standard error nowhere.
std::unique_ptr<harness::Process> start_chromium(const harness::TempHome& home, const fs::path& chromium,
                                                 const fs::path& user_data, const fs::path& extension,
                                                 const fs::path& log_file) {
  harness::Process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", "exec \"$0\" \"$@\" 2>/dev/null", chromium.string(),
            "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-quic",
            "--user-data-dir=" + user_data.string(), "--load-extension=" + extension.string(),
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

// The test extension in a folder whose path names it, as the probe looks for it.
fs::path place_extension(const harness::TempHome& home) {
  const fs::path extension = home.root() / "Ombrix Extension";
  fs::create_directories(extension);
  fs::copy(harness::source_dir() / "tests" / "integration" / "native_host_extension", extension,
           fs::copy_options::recursive);
  return extension;
}

// A run of Chromium that installs the extension into `user_data` (or finds it there) and returns
// the console lines once the extension's connectNative has answered or failed.
std::string run_extension(const harness::TempHome& home, const fs::path& chromium, const fs::path& user_data,
                          const fs::path& extension, const std::string& name, const std::string& until) {
  const fs::path log = home.root() / (name + ".log");
  auto browser = start_chromium(home, chromium, user_data, extension, log);
  const bool seen = harness::wait_for_text(log, until, 60s);
  stop_chromium(*browser);
  const std::string console = harness::read_file(log);
  EXPECT_TRUE(seen) << name << ":\n" << console;
  return console;
}

// The extension's hello went through our bridge to the service and was answered.
void expect_reached(const harness::TempHome& home, const std::string& console) {
  EXPECT_THAT(console, HasSubstr("OMBRIX-TEST reply"));
  EXPECT_THAT(console, HasSubstr("m_e2e_1"));  // the ack answers our hello
  const std::string service_log = home.read_log();
  EXPECT_THAT(service_log, HasSubstr("[bridge] started (spawned by browser)"));
  EXPECT_THAT(service_log, HasSubstr(std::string("[registry] hello from chrome v1.0 (") + kTestExtensionId + " build e2e)"));
}

// The extension installed first, the service started afterwards.
TEST(NativeHostChromium, ExtensionFirstThenTheService) {
  auto chromium = platform::find_program("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (Debian package chromium); skipping the browser test";
  harness::TempHome home;
  const fs::path extension = place_extension(home);

  // Chromium installs the extension into its profile; no host is registered yet.
  run_extension(home, *chromium, chrome_root(home), extension, "chromium-1",
                std::string("OMBRIX-TEST started ") + kTestExtensionId);
  ASSERT_THAT(harness::read_file(chrome_root(home) / "Default" / "Preferences"), HasSubstr(kTestExtensionId));

  // The service finds the extension in that profile and registers the host for it.
  auto service = harness::start_service(home);
  ASSERT_TRUE(home.wait_for_log(repaired_line(home)));
  EXPECT_THAT(home.read_log(), HasSubstr(found_line(kTestExtensionId)));

  // The extension's connectNative starts our bridge, which relays its hello.
  expect_reached(home, run_extension(home, *chromium, chrome_root(home), extension, "chromium-2", "hello.ack"));
}

// The order most users follow: the service first, then the extension installed in Chromium (the
// browser Debian gives its users, with its own folders), then a restart of the service.
TEST(NativeHostChromium, ServiceFirstThenTheExtensionThenARestart) {
  auto chromium = platform::find_program("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (Debian package chromium); skipping the browser test";
  harness::TempHome home;
  const fs::path extension = place_extension(home);

  auto service = harness::start_service(home);
  ASSERT_TRUE(home.wait_for_log(repaired_line(home)));
  EXPECT_THAT(home.read_log(), HasSubstr(kNoIdsLine));
  EXPECT_THAT(harness::read_file(manifest_path(home)), HasSubstr("\"allowed_origins\":[]"));

  // The host is registered but does not allow the extension yet.
  const std::string refused = run_extension(home, *chromium, chromium_root(home), extension, "chromium-1",
                                            "OMBRIX-TEST disconnected");
  EXPECT_THAT(refused, HasSubstr("forbidden"));
  ASSERT_THAT(harness::read_file(chromium_root(home) / "Default" / "Preferences"), HasSubstr(kTestExtensionId));

  // Restarted, the service finds the extension and allows it.
  service->kill_now(SIGTERM);
  ASSERT_TRUE(service->wait(15s));
  ASSERT_TRUE(harness::wait_port_free());
  const size_t before = home.read_log().size();
  service = harness::start_service(home);
  std::string restart;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        restart = home.read_log().substr(before);
        return restart.find("listening on 127.0.0.1:17374") != std::string::npos;
      },
      20s))
      << home.read_log();
  EXPECT_THAT(restart, HasSubstr(found_line(kTestExtensionId)));
  EXPECT_THAT(restart, HasSubstr(repaired_line(home)));
  EXPECT_THAT(harness::read_file(manifest_path(home)),
              HasSubstr(std::string("\"allowed_origins\":[\"chrome-extension://") + kTestExtensionId + "/\"]"));

  expect_reached(home, run_extension(home, *chromium, chromium_root(home), extension, "chromium-2", "hello.ack"));
}

}  // namespace
