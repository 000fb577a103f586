// Native-messaging registration and the extension-id probe, against the real registry store, real
// browser profile layouts and real files in a private folder.
#include "nativehost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "file_text.h"
#include "log_capture.h"
#include "platform/desktop_files.h"
#include "platform/registry.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* kId1 = "aaaabbbbccccddddeeeeffffgggghhhh";
constexpr const char* kId2 = "ppppoooonnnnmmmmllllkkkkjjjjiiii";
constexpr const char* kExe = "/opt/Zelvo MCP/ombrix-service";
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
    env.set("XDG_CONFIG_HOME", config().c_str());
    env.set("XDG_DATA_HOME", (tmp.path / "data").c_str());
    registry = platform::open_file_registry(tmp.path / "store" / "registry.json");
  }
  fs::path config() const { return tmp.path / "config"; }
  fs::path chrome() const { return config() / "google-chrome"; }
  fs::path edge() const { return config() / "microsoft-edge"; }
  fs::path base() const { return tmp.path / "local"; }
  fs::path manifest() const { return base() / "ombrix" / "native-host" / "com.ombrix.service.json"; }
  fs::path mirror(const fs::path& root) const { return root / "NativeMessagingHosts" / "com.ombrix.service.json"; }

  void repair(const std::optional<fs::path>& exe = fs::path(kExe)) {
    repair_native_host(*registry, exe, base(), platform::browser_profile_roots());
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

  std::optional<std::string> key_value(const char* key) {
    std::string value;
    if (registry->query_string(key, "", value) != platform::kRegSuccess) return std::nullopt;
    return value;
  }

  static std::string missing(const char* key) { return std::string("注册表键缺失：") + key + "（自愈补写）"; }
  std::string done(int keys) const {
    return "Native Messaging 注册已自愈（manifest 重写 + 注册表 " + std::to_string(keys) + "/2）→ " +
           manifest().string();
  }

  TempDir tmp;
  ScopedEnv env;
  std::shared_ptr<platform::Registry> registry;

 private:
  LogTail log_;
};

TEST_F(NativeHost, FirstStartProbesWritesTheManifestAndBothKeys) {
  spit(chrome() / "Default" / "Preferences", preferences({{kId1, "/home/u/Pallory Extension/1.0"}}));

  repair();
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey),
                                   std::string("探测到扩展 ID 1 个：") + kId1, done(2)));
  const std::string expected = std::string("{\"allowed_origins\":[\"chrome-extension://") + kId1 +
                               "/\"],\"description\":\"Zelvo MCP 本地服务：浏览器插件与本地常驻服务的 Native "
                               "Messaging 桥\",\"name\":\"com.ombrix.service\",\"path\":\"" + kExe +
                               "\",\"type\":\"stdio\"}";
  EXPECT_EQ(read_text(manifest()), expected);
  EXPECT_EQ(key_value(kChromeHostKey), manifest().string());
  EXPECT_EQ(key_value(kEdgeHostKey), manifest().string());
  // Both browsers find the host where they look for it on this desktop.
  EXPECT_EQ(read_text(mirror(chrome())), expected);
  EXPECT_EQ(read_text(mirror(edge())), expected);
  EXPECT_THAT(probe_copies(config()), IsEmpty());

  // Everything in place: the next start checks, finds nothing to do and writes nothing.
  const auto written = fs::last_write_time(manifest());
  repair();
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_EQ(fs::last_write_time(manifest()), written);
}

TEST_F(NativeHost, WithoutExecutablePathNothingHappens) {
  repair(std::nullopt);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_FALSE(key_value(kChromeHostKey));
}

// What an existing manifest (with both keys in place unless said otherwise) leads to.
TEST_F(NativeHost, ExistingManifestStates) {
  const std::string probed = std::string("chrome-extension://") + kId2 + "/";
  const std::string drift_from_empty = std::string("manifest path 漂移： → ") + kExe + "（自愈重写）";
  const struct Case {
    const char* name;
    std::string manifest;           // empty: no file
    bool edge_key = true;
    std::vector<std::string> lines;  // before the probe's and the success line
    std::vector<std::string> origins;  // of the rewritten manifest; empty: not rewritten
    bool probe = false;
  } cases[] = {
      {"case-only difference",
       "{\"allowed_origins\":[\"chrome-extension://x/\"],\"path\":\"/OPT/zelvo mcp/OMBRIX-service\"}", true, {}, {}},
      {"moved executable", "{\"allowed_origins\":[\"chrome-extension://x/\"],\"path\":\"/old/ombrix-service\"}", true,
       {std::string("manifest path 漂移：/old/ombrix-service → ") + kExe + "（自愈重写）"}, {"chrome-extension://x/"}},
      {"same length, another character", "{\"allowed_origins\":[\"o\"],\"path\":\"/opt/zelvo mcp/ombrix_service\"}",
       true, {std::string("manifest path 漂移：/opt/zelvo mcp/ombrix_service → ") + kExe + "（自愈重写）"}, {"o"}},
      {"only the Edge key missing",
       std::string("{\"allowed_origins\":[\"a\",1,null,{\"b\":2},\"c\"],\"path\":\"") + kExe + "\",\"extra\":1}", false,
       {missing(kEdgeHostKey)}, {"a", "c"}},
      {"no manifest", "", true, {}, {probed}, true},
      {"not JSON", "{\"path\":", true, {"manifest 解析失败 → 重建"}, {probed}, true},
      {"byte-order mark", std::string("\xEF\xBB\xBF{\"path\":\"") + kExe + "\"}", true, {"manifest 解析失败 → 重建"},
       {probed}, true},
      {"not UTF-8", std::string("{\"path\":\"\xFF\"}"), true, {}, {probed}, true},
      {"an array", "[\"chrome-extension://x/\"]", true, {drift_from_empty}, {probed}, true},
      {"a number", "17", true, {drift_from_empty}, {probed}, true},
      {"path not a text", "{\"allowed_origins\":[],\"path\":7}", true, {drift_from_empty}, {probed}, true},
      {"far too large", "{\"path\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}", true, {}, {probed}, true},
  };
  spit(chrome() / "Default" / "Preferences", preferences({{kId2, "/src/ombrix-extension"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base());
    if (!c.manifest.empty()) spit(manifest(), c.manifest);
    ASSERT_EQ(registry->create_key(kChromeHostKey), 0);
    ASSERT_EQ(registry->create_key(kEdgeHostKey), 0);
    spit(tmp.path / "other.json", "{}");
    ASSERT_EQ(registry->set_string(kChromeHostKey, "", (tmp.path / "other.json").string()), 0);
    if (c.edge_key) ASSERT_EQ(registry->set_string(kEdgeHostKey, "", (tmp.path / "other.json").string()), 0);
    else ASSERT_EQ(registry->delete_value(kEdgeHostKey, ""), 0);
    lines();

    repair();
    std::vector<std::string> expected = c.lines;
    if (c.origins.empty()) {
      EXPECT_EQ(lines(), expected);
      EXPECT_EQ(read_text(manifest()), c.manifest);
      EXPECT_EQ(key_value(kChromeHostKey), (tmp.path / "other.json").string());  // another manifest counts
      continue;
    }
    if (c.probe) expected.push_back(std::string("探测到扩展 ID 1 个：") + kId2);
    expected.push_back(done(2));
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(read_text(manifest()), host_manifest_text(c.origins, kExe));
    EXPECT_EQ(key_value(kChromeHostKey), manifest().string());
    EXPECT_EQ(key_value(kEdgeHostKey), manifest().string());
    EXPECT_EQ(read_text(mirror(edge())), read_text(manifest()));
  }
}

TEST_F(NativeHost, ManifestThatCannotBeWrittenLeavesTheKeysAlone) {
  spit(base() / "ombrix" / "native-host", "a file where the folder belongs");
  repair();
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey), kNoIdsLine,
                                   "manifest 写入失败：Not a directory (os error 20)"));
  EXPECT_FALSE(key_value(kChromeHostKey));
  EXPECT_FALSE(key_value(kEdgeHostKey));
  EXPECT_FALSE(fs::exists(mirror(chrome())));

  // The next start, with the obstacle gone, succeeds.
  fs::remove(base() / "ombrix" / "native-host");
  repair();
  EXPECT_EQ(lines().back(), done(2));
}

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
  EXPECT_THAT(lines(), ElementsAre(kNoIdsLine, "manifest 写入失败：Is a directory (os error 21)"));
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(manifest().parent_path())) entries.push_back(entry.path());
  EXPECT_THAT(entries, ElementsAre(manifest()));
  EXPECT_EQ(key_value(kChromeHostKey), manifest().string());  // the keys as they were
}

TEST_F(NativeHost, MirroredManifestDeletedByHandIsPutBack) {
  spit(chrome() / "Default" / "Preferences", preferences({{kId1, "/x/ombrix extension"}}));
  repair();
  lines();
  const std::string text = read_text(manifest());
  fs::remove(mirror(chrome()));

  repair();
  // The origins survive in the manifest, so no probe runs.
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), done(2)));
  EXPECT_EQ(read_text(mirror(chrome())), text);
  EXPECT_EQ(read_text(manifest()), text);
}

TEST_F(NativeHost, KeysReceiveARelativeManifestPathWithoutABase) {
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path);
  repair_native_host(*registry, fs::path(kExe), fs::path(), {});
  fs::current_path(cwd);
  EXPECT_THAT(lines(), ElementsAre(missing(kChromeHostKey), missing(kEdgeHostKey), kNoIdsLine,
                                   "Native Messaging 注册已自愈（manifest 重写 + 注册表 2/2）→ "
                                   "ombrix/native-host/com.ombrix.service.json"));
  EXPECT_TRUE(fs::exists(tmp.path / "ombrix" / "native-host" / "com.ombrix.service.json"));
  EXPECT_EQ(key_value(kChromeHostKey), "ombrix/native-host/com.ombrix.service.json");
}

TEST(NativeHostText, PathToStringAndManifestText) {
  EXPECT_EQ(path_to_string(fs::path("/home/用户/a b")), "/home/用户/a b");
  EXPECT_EQ(path_to_string(fs::path("/home/\xFF/x")), "/home/\xEF\xBF\xBD/x");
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
  // Edge's Profile 1 holds the same ids again, and one more that the filter refuses.
  spit(edge() / "Profile 1" / "Preferences",
       preferences({{a, "/e/ombrix extension"}, {"cccccccccccccccccccccccccccccccc", "/e/ombrix/app"}}));
  EXPECT_THAT(probe_extension_origins(platform::browser_profile_roots()),
              ElementsAre("chrome-extension://" + z + "/", "chrome-extension://" + a + "/",
                          "chrome-extension://" + b + "/"));
  EXPECT_THAT(lines(), ElementsAre("探测到扩展 ID 3 个：" + z + ", " + a + ", " + b));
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

TEST_F(NativeHost, ProbeSkipsFilesThatAreNoRegularFiles) {
  const fs::path profile = chrome() / "Default";
  fs::create_directories(profile / "Secure Preferences");  // a folder
  ASSERT_EQ(::mkfifo((profile / "Preferences").c_str(), 0600), 0);  // nobody ever writes it
  const fs::path huge = edge() / "Default" / "Preferences";
  spit(huge, "");
  fs::resize_file(huge, 17 * 1024 * 1024);  // sparse: above the cap
  symlink("/nonexistent/Preferences", (edge() / "Default" / "Secure Preferences").c_str());
  // A copy left behind by an earlier probe that was cut short.
  spit(edge() / "Profile 3" / "Preferences.qx-probe.tmp", "{}");

  EXPECT_THAT(probe_extension_origins(platform::browser_profile_roots()), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre(kNoIdsLine));
  EXPECT_THAT(probe_copies(config()), IsEmpty());
  EXPECT_TRUE(fs::is_fifo(profile / "Preferences"));  // the browser's files stay as they were
}

TEST_F(NativeHost, ProbeWithoutBrowsers) {
  EXPECT_THAT(probe_extension_origins(platform::browser_profile_roots()), IsEmpty());
  EXPECT_THAT(probe_extension_origins({}), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre(kNoIdsLine, kNoIdsLine));
}

}  // namespace
