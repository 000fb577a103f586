// Native-messaging registration and the extension-id probe, against the desktop's real
// registrations, real browser profile layouts and real files in a private folder.
#include "core/nativehost.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/appcontext.h"
#include "fake_registrations.h"
#include "file_text.h"
#include "log_capture.h"
#include "platform/browsers.h"
#include "platform/registrations.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* kId1 = "aaaabbbbccccddddeeeeffffgggghhhh";
constexpr const char* kId2 = "ppppoooonnnnmmmmllllkkkkjjjjiiii";
constexpr const char* kExe = "/opt/Zelvo MCP/ombrix-service";
const std::string kOrigin1 = std::string("chrome-extension://") + kId1 + "/";
const std::string kOrigin2 = std::string("chrome-extension://") + kId2 + "/";
constexpr const char* kNoIdsLine =
    "未探测到扩展 ID：本轮只修 path+注册表，装好插件后重启服务将自动补全白名单";

void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A preference file as Chromium writes it: extensions.settings.<id>.path among other members.
std::string preferences(const std::vector<std::pair<std::string, std::string>>& extensions) {
  std::string settings;
  for (const auto& [id, path] : extensions) {
    if (!settings.empty()) settings += ",";
    settings += "\"" + id + "\":{\"active_permissions\":{\"api\":[\"nativeMessaging\"]},\"location\":4,\"path\":\"" +
                path + "\",\"state\":1}";
  }
  return "{\"browser\":{\"has_seen_welcome_page\":true},\"extensions\":{\"last_chrome_version\":\"156.0\","
         "\"settings\":{" + settings + "}},\"profile\":{\"name\":\"Person 1\"}}";
}

// Every file whose name ends in ".qx-probe.tmp" under `root`.
std::vector<fs::path> probe_copies(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().ends_with(".qx-probe.tmp")) out.push_back(it->path());
  return out;
}

class NativeHost : public ::testing::Test {
 protected:
  NativeHost() {
    env.set("XDG_CONFIG_HOME", config());
    env.set("XDG_DATA_HOME", tmp.path / "data");
  }
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "built on Linux's manifest links and browser folders";
#endif
  }
  fs::path config() const { return tmp.path / "config"; }
  fs::path chrome() const { return config() / "google-chrome"; }
  fs::path chromium() const { return config() / "chromium"; }
  fs::path edge() const { return config() / "microsoft-edge"; }
  fs::path base() const { return tmp.path / "local"; }
  fs::path manifest() const { return base() / "ombrix" / "native-host" / "com.ombrix.service.json"; }
  fs::path link(const fs::path& root) const { return root / "NativeMessagingHosts" / "com.ombrix.service.json"; }

  void repair(const std::optional<fs::path>& exe = fs::path(kExe)) {
    repair_native_host(*registrations, exe, base(), platform::browser_profile_roots());
  }

  // The messages logged under `nativehost` since the last call (or the start of the test).
  std::vector<std::string> lines() {
    const std::string tag = "[nativehost] ";
    std::vector<std::string> out;
    for (const auto& line : log_.lines())
      if (line.starts_with(tag)) out.push_back(line.substr(tag.size()));
    log_ = LogTail();
    return out;
  }

  // Both browsers' registrations name the manifest.
  bool registered() {
    return registrations->check_native_host(platform::Browser::chrome, manifest()) == 0 &&
           registrations->check_native_host(platform::Browser::edge, manifest()) == 0;
  }

  static std::string missing(const char* key) { return std::string("注册表键缺失：") + key + "（自愈补写）"; }
  std::string done(int keys) const {
    return "Native Messaging 注册已自愈（manifest 重写 + 注册表 " + std::to_string(keys) + "/2）→ " +
           manifest().string();
  }

  TempDir tmp;
  ScopedEnv env;
  std::shared_ptr<platform::Registrations> registrations = platform::current_user_registrations(program_identity());

 private:
  LogTail log_;
};

TEST_F(NativeHost, FirstStartProbesWritesTheManifestAndBothRegistrations) {
  spit(chrome() / "Default" / "Preferences", preferences({{kId1, "/home/u/Pallory Extension/1.0"}}));

  repair();
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey),
                                   std::string("探测到扩展 ID 1 个：") + kId1, done(2)));
  const std::string expected = std::string("{\"allowed_origins\":[\"chrome-extension://") + kId1 +
                               "/\"],\"description\":\"Zelvo MCP 本地服务：浏览器插件与本地常驻服务的 Native "
                               "Messaging 桥\",\"name\":\"com.ombrix.service\",\"path\":\"" + kExe +
                               "\",\"type\":\"stdio\"}";
  EXPECT_EQ(read_text(manifest()), expected);
  EXPECT_TRUE(registered());
  // Each browser finds the manifest itself where it looks for the host on this desktop.
  for (const fs::path& root : {chrome(), chromium(), edge()}) {
    EXPECT_EQ(fs::read_symlink(link(root)), manifest()) << root;
    EXPECT_EQ(read_text(link(root)), expected) << root;
  }
  EXPECT_THAT(probe_copies(config()), IsEmpty());

  // Everything in place: the next start checks, finds nothing to do and writes nothing; what a
  // writer killed half-way left in these folders goes.
  const fs::path stale_manifest = manifest().string() + ".999999999.0.tmp";
  const fs::path stale_link = link(edge()).string() + ".999999999.3.tmp";
  spit(stale_manifest, "{");
  fs::create_symlink(manifest(), stale_link);
  const auto written = fs::last_write_time(manifest());
  repair();
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_EQ(fs::last_write_time(manifest()), written);
  EXPECT_FALSE(fs::exists(stale_manifest));
  EXPECT_FALSE(fs::is_symlink(stale_link));
}

// The order most users follow: the service first, then the extension, then a restart.
TEST_F(NativeHost, ExtensionInstalledAfterTheFirstStartIsAllowedAtTheNextStart) {
  repair();
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey), kNoIdsLine, done(2)));
  EXPECT_EQ(read_text(manifest()), host_manifest_text({}, kExe));
  repair();  // still no extension: nothing to write, and the line says what to do
  EXPECT_THAT(lines(), ElementsAre(kNoIdsLine));

  spit(chromium() / "Profile 2" / "Secure Preferences", preferences({{kId1, "/home/u/ombrix-extension"}}));
  repair();
  EXPECT_THAT(lines(), ElementsAre(std::string("探测到扩展 ID 1 个：") + kId1, done(2)));
  EXPECT_EQ(read_text(manifest()), host_manifest_text({kOrigin1}, kExe));
  EXPECT_TRUE(registered());
  repair();  // and once allowed, the probe does not run again
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(NativeHost, WithoutExecutablePathNothingHappens) {
  repair(std::nullopt);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_FALSE(fs::exists(config()));
}

// What an existing manifest (with both registrations in place unless said otherwise) leads to.
TEST_F(NativeHost, ExistingManifestStates) {
  const std::string drift_from_empty = std::string("manifest path 漂移： → ") + kExe + "（自愈重写）";
  const std::string exe = kExe;
  const struct Case {
    const char* name;
    std::string manifest;              // empty: no file
    bool edge = true;                  // Edge's registration in place
    std::vector<std::string> lines;    // before the probe's and the success line
    std::vector<std::string> origins;  // of the rewritten manifest; empty: not rewritten
    bool probe = false;
  } cases[] = {
      {"current", "{\"allowed_origins\":[\"" + kOrigin1 + "\"],\"path\":\"" + exe + "\"}", true, {}, {}},
      {"case-only difference (another path here)",
       "{\"allowed_origins\":[\"" + kOrigin1 + "\"],\"path\":\"/OPT/zelvo mcp/OMBRIX-service\"}", true,
       {"manifest path 漂移：/OPT/zelvo mcp/OMBRIX-service → " + exe + "（自愈重写）"}, {kOrigin1}},
      {"moved executable", "{\"allowed_origins\":[\"" + kOrigin1 + "\"],\"path\":\"/old/ombrix-service\"}", true,
       {"manifest path 漂移：/old/ombrix-service → " + exe + "（自愈重写）"}, {kOrigin1}},
      {"same length, another character",
       "{\"allowed_origins\":[\"" + kOrigin1 + "\"],\"path\":\"/opt/Zelvo MCP/ombrix_service\"}", true,
       {"manifest path 漂移：/opt/Zelvo MCP/ombrix_service → " + exe + "（自愈重写）"}, {kOrigin1}},
      {"only Edge's registration missing",
       "{\"allowed_origins\":[\"" + kOrigin1 + "\",\"" + kOrigin2 + "\"],\"path\":\"" + exe + "\",\"extra\":1}", false,
       {missing(kEdgeHostKey)}, {kOrigin1, kOrigin2}},
      // Chromium refuses a whole manifest for one entry it cannot read.
      {"origins of other shapes kept",
       "{\"allowed_origins\":[\"o\",\"" + kOrigin1 + "\",1,null,{\"b\":2},\"" + kOrigin2 +
           "/\",\"chrome-extension://" + std::string(32, 'q') + "/\",\"chrome-extension://" + std::string(32, 'A') +
           "/\",\" " + kOrigin2 + "\"],\"path\":\"" + exe + "\"}",
       true, {}, {kOrigin1}},
      {"only origins of other shapes", "{\"allowed_origins\":[\"o\"],\"path\":\"" + exe + "\"}", true, {}, {kOrigin2},
       true},
      {"no origins, the extension installed since", "{\"allowed_origins\":[],\"path\":\"" + exe + "\"}", true, {},
       {kOrigin2}, true},
      {"no manifest", "", true, {missing(kChromeHostKey), missing(kEdgeHostKey)}, {kOrigin2}, true},
      {"not JSON", "{\"path\":", true, {"manifest 解析失败 → 重建"}, {kOrigin2}, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"path\":\"" + exe + "\"}", true, {"manifest 解析失败 → 重建"}, {kOrigin2}, true},
      {"not UTF-8", "{\"path\":\"\xFF\"}", true, {}, {kOrigin2}, true},
      {"an array", "[\"" + kOrigin1 + "\"]", true, {drift_from_empty}, {kOrigin2}, true},
      {"a number", "17", true, {drift_from_empty}, {kOrigin2}, true},
      {"path not a text", "{\"allowed_origins\":[],\"path\":7}", true, {drift_from_empty}, {kOrigin2}, true},
      {"far too large", "{\"path\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}", true, {}, {kOrigin2}, true},
  };
  spit(chrome() / "Default" / "Preferences", preferences({{kId2, "/src/ombrix-extension"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base());
    fs::remove_all(link(chrome()).parent_path());
    fs::remove_all(link(chromium()).parent_path());
    fs::remove_all(link(edge()).parent_path());
    if (!c.manifest.empty()) spit(manifest(), c.manifest);
    ASSERT_EQ(registrations->write_native_host(platform::Browser::chrome, manifest()), 0);
    if (c.edge) {
      ASSERT_EQ(registrations->write_native_host(platform::Browser::edge, manifest()), 0);
    }
    lines();

    repair();
    std::vector<std::string> expected = c.lines;
    if (c.origins.empty()) {
      EXPECT_EQ(lines(), expected);
      EXPECT_EQ(read_text(manifest()), c.manifest);
      continue;
    }
    if (c.probe) expected.push_back(std::string("探测到扩展 ID 1 个：") + kId2);
    expected.push_back(done(2));
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(read_text(manifest()), host_manifest_text(c.origins, kExe));
    EXPECT_TRUE(registered());
  }
}

// A registration that leads anywhere but to the manifest is missing, whatever is there: an older
// version's copy naming a program that is gone, a link to another manifest, a dangling link.
TEST_F(NativeHost, StaleOrForeignRegistrationsAreReplaced) {
  spit(chrome() / "Default" / "Preferences", preferences({{kId1, "/x/ombrix extension"}}));
  repair();
  lines();
  const std::string text = read_text(manifest());
  const std::string stale = host_manifest_text({kOrigin1}, "/gone/ombrix-service");
  fs::remove(link(chrome()));
  spit(link(chrome()), stale);
  spit(tmp.path / "other" / "com.ombrix.service.json", stale);
  fs::remove(link(edge()));
  fs::create_symlink(tmp.path / "other" / "com.ombrix.service.json", link(edge()));
  fs::remove(link(chromium()));
  fs::create_symlink(tmp.path / "gone.json", link(chromium()));

  repair();
  // The origins survive in the manifest, so no probe runs.
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey), done(2)));
  for (const fs::path& root : {chrome(), chromium(), edge()}) EXPECT_EQ(read_text(link(root)), text) << root;
  EXPECT_EQ(read_text(tmp.path / "other" / "com.ombrix.service.json"), stale);  // not ours: left alone
}

TEST_F(NativeHost, RegistrationsThatCannotBeWrittenAreNotCounted) {
  // No config home: no browser folder to register in.
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HOME", nullptr);
  repair();
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey), kNoIdsLine, done(0)));
  repair();  // and the next start tries again
  EXPECT_EQ(lines().back(), done(0));

  FakeRegistrations fake;
  fake.fail["write_native_host edge"] = platform::kRegAccessDenied;
  repair_native_host(fake, fs::path(kExe), base(), {});
  EXPECT_EQ(lines().back(), done(1));
  EXPECT_EQ(fake.hosts.at(platform::Browser::chrome), manifest());
}

TEST_F(NativeHost, ManifestThatCannotBeWrittenLeavesTheRegistrationsAlone) {
  spit(base() / "ombrix" / "native-host", "a file where the folder belongs");
  repair();
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey), kNoIdsLine,
                                   "manifest 写入失败：Not a directory (os error 20)"));
  EXPECT_FALSE(fs::exists(config()));

  // The next start, with the obstacle gone, succeeds.
  fs::remove(base() / "ombrix" / "native-host");
  repair();
  EXPECT_EQ(lines().back(), done(2));
  EXPECT_TRUE(registered());
}

#ifndef _WIN32  // FIFOs and symbolic links
// A manifest that is no regular file never stalls the check: a FIFO (which nobody writes) is
// replaced by the new manifest; a folder cannot be, which is the write failure, with nothing left
// beside it.
TEST_F(NativeHost, ManifestThatIsNoRegularFile) {
  fs::create_directories(manifest().parent_path());
  ASSERT_EQ(::mkfifo(manifest().c_str(), 0600), 0);
  repair();
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey), kNoIdsLine, done(2)));
  EXPECT_TRUE(fs::is_regular_file(manifest()));
  EXPECT_EQ(read_text(manifest()), host_manifest_text({}, kExe));

  fs::remove(manifest());
  fs::create_directories(manifest() / "inside");
  repair();
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey), kNoIdsLine,
                                   "manifest 写入失败：Is a directory (os error 21)"));
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(manifest().parent_path())) entries.push_back(entry.path());
  EXPECT_THAT(entries, ElementsAre(manifest()));
  EXPECT_EQ(fs::read_symlink(link(edge())), manifest());  // the links as they were
}
#endif

TEST_F(NativeHost, LinkDeletedByHandIsPutBack) {
  spit(chrome() / "Default" / "Preferences", preferences({{kId1, "/x/ombrix extension"}}));
  repair();
  lines();
  const std::string text = read_text(manifest());
  fs::remove(link(chromium()));

  repair();
  // The origins survive in the manifest, so no probe runs.
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), done(2)));
  EXPECT_EQ(read_text(link(chromium())), text);
  EXPECT_EQ(read_text(manifest()), text);
}

TEST_F(NativeHost, RelativeManifestPathWithoutABase) {
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path);
  repair_native_host(*registrations, fs::path(kExe), fs::path(), {});
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey), kNoIdsLine,
                                   "Native Messaging 注册已自愈（manifest 重写 + 注册表 2/2）→ "
                                   "ombrix/native-host/com.ombrix.service.json"));
  repair_native_host(*registrations, fs::path(kExe), fs::path(), {});
  EXPECT_THAT(lines(), ElementsAre(kNoIdsLine));  // the links lead to it: nothing to repair
  fs::current_path(cwd);
  // A link's relative target would be taken from the link's own folder.
  EXPECT_EQ(fs::read_symlink(link(edge())), tmp.path / "ombrix" / "native-host" / "com.ombrix.service.json");
}

TEST(NativeHostText, PathToStringAndManifestText) {
  EXPECT_EQ(path_to_string(utf8_path("/home/用户/a b")), "/home/用户/a b");
#ifndef _WIN32  // a Windows path is UTF-16, never stray bytes
  EXPECT_EQ(path_to_string(fs::path("/home/\xFF/x")), "/home/\xEF\xBF\xBD/x");
#endif
  EXPECT_EQ(host_manifest_text({}, "C:\\Program Files\\o \"q\".exe"),
            "{\"allowed_origins\":[],\"description\":\"Zelvo MCP 本地服务：浏览器插件与本地常驻服务的 Native "
            "Messaging 桥\",\"name\":\"com.ombrix.service\",\"path\":\"C:\\\\Program Files\\\\o \\\"q\\\".exe\","
            "\"type\":\"stdio\"}");
}

// ---- the probe -------------------------------------------------------------------------------

TEST_F(NativeHost, ProbeFindsEachIdOnceInFirstFoundOrder) {
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string z = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
  // Chrome's Default: Secure Preferences first (z), then Preferences (a, b, z in byte order).
  spit(chrome() / "Default" / "Secure Preferences", preferences({{z, "/U/OMBRIX/Extension"}}));
  spit(chrome() / "Default" / "Preferences",
       preferences({{b, "/home/u/Pallory-Extension"}, {a, "/home/u/ΣPALLORY EXTENSION"}, {z, "/x/ombrix_extension"}}));
  // Chromium's profile comes after Chrome's and before Edge's.
  const std::string k = "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk";
  spit(chromium() / "Default" / "Preferences", preferences({{k, "/c/Ombrix Extension"}, {b, "/c/ombrix extension"}}));
  // Edge's Profile 1 holds the same ids again, and one more that the filter refuses.
  spit(edge() / "Profile 1" / "Preferences",
       preferences({{a, "/e/ombrix extension"}, {"cccccccccccccccccccccccccccccccc", "/e/ombrix/app"}}));
  EXPECT_THAT(probe_extension_origins(platform::browser_profile_roots()),
              ElementsAre("chrome-extension://" + z + "/", "chrome-extension://" + a + "/",
                          "chrome-extension://" + b + "/", "chrome-extension://" + k + "/"));
  EXPECT_THAT(lines(), ElementsAre("探测到扩展 ID 4 个：" + z + ", " + a + ", " + b + ", " + k));
  EXPECT_THAT(probe_copies(config()), IsEmpty());
}

TEST_F(NativeHost, ProbeLooksOnlyIntoProfileFolders) {
  const std::pair<const char*, bool> folders[] = {
      {"Default", true}, {"Profile 12", true}, {"default", false}, {"profile 2", false},
      {"Guest Profile", false}, {"Profile", false}, {"System Profile", false},
  };
  std::vector<std::string> expected;
  for (const auto& [folder, searched] : folders) {
    std::string id(32, 'a');
    id.replace(0, std::string(folder).size(), folder);
    spit(chrome() / folder / "Preferences", preferences({{id, "/x/pallory extension"}}));
    if (searched) expected.push_back(id);
  }
  // A preference file straight under the root is no profile either.
  spit(chrome() / "Preferences", preferences({{kId1, "/x/pallory extension"}}));
  std::vector<std::string> found;
  for (const auto& origin : probe_extension_origins(platform::browser_profile_roots()))
    found.push_back(origin.substr(19, origin.size() - 20));
  EXPECT_THAT(found, ::testing::UnorderedElementsAreArray(expected));
}

// Files that are not what the probe expects: each is skipped, never stalls, leaves no copy; the
// other file of the profile is still read.
TEST_F(NativeHost, ProbeSkipsBadPreferenceFiles) {
  const std::string good = preferences({{kId1, "/x/Ombrix Extension"}});
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not JSON", "{\"extensions\":{\"settings\":"},
      {"byte-order mark", "\xEF\xBB\xBF" + preferences({{kId2, "/x/ombrix extension"}})},
      {"not UTF-8", preferences({{kId2, "/x/ombrix extension\xC0"}})},
      {"extensions not an object", "{\"extensions\":[1,2]}"},
      {"settings not an object", "{\"extensions\":{\"settings\":\"x\"}}"},
      {"an array", "[{\"extensions\":{}}]"},
      {"entries of other shapes", std::string("{\"extensions\":{\"settings\":{\"") + kId2 +
                                      "\":\"/x/ombrix extension\",\"b\":{\"path\":7},\"c\":null}}}"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(chrome());
    spit(chrome() / "Default" / "Secure Preferences", c.bytes);
    spit(chrome() / "Default" / "Preferences", good);
    EXPECT_THAT(probe_extension_origins(platform::browser_profile_roots()),
                ElementsAre(std::string("chrome-extension://") + kId1 + "/"));
    EXPECT_THAT(probe_copies(config()), IsEmpty());
  }
}

#ifndef _WIN32  // FIFOs and symbolic links
TEST_F(NativeHost, ProbeSkipsFilesThatAreNoRegularFiles) {
  const fs::path profile = chrome() / "Default";
  fs::create_directories(profile / "Secure Preferences");  // a folder
  ASSERT_EQ(::mkfifo((profile / "Preferences").c_str(), 0600), 0);  // nobody ever writes it
  const fs::path huge = edge() / "Default" / "Preferences";
  spit(huge, "");
  fs::resize_file(huge, 17 * 1024 * 1024);  // sparse: above the cap
  symlink("/nonexistent/Preferences", (edge() / "Default" / "Secure Preferences").c_str());
  // Copies left behind by probes that were cut short (an older version's fixed name, and one of a
  // process that is gone); a probe running meanwhile in another process (pid 1 always runs) keeps
  // its copy.
  spit(edge() / "Profile 3" / "Preferences.qx-probe.tmp", "{}");
  spit(edge() / "Profile 3" / "Secure Preferences.999999999.0.qx-probe.tmp", "{}");
  const fs::path running = edge() / "Profile 3" / "Preferences.1.0.qx-probe.tmp";
  spit(running, "{}");

  EXPECT_THAT(probe_extension_origins(platform::browser_profile_roots()), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre(kNoIdsLine));
  EXPECT_THAT(probe_copies(config()), ElementsAre(running));
  EXPECT_TRUE(fs::is_fifo(profile / "Preferences"));  // the browser's files stay as they were
}
#endif

TEST_F(NativeHost, ProbeWithoutBrowsers) {
  EXPECT_THAT(probe_extension_origins(platform::browser_profile_roots()), IsEmpty());
  EXPECT_THAT(probe_extension_origins({}), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre(kNoIdsLine, kNoIdsLine));
}

}  // namespace
