// The registry store keeps the Linux desktop's own files in step with the values that mean them:
// the browsers' native-messaging hosts, the autostart entry and the toast identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "appcontext.h"
#include "file_text.h"
#include "platform/desktop_files.h"
#include "platform/registry.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Windows key paths that the file registry maps onto the Linux desktop's own files.
constexpr const char* kChromeKey = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.ombrix.service";
constexpr const char* kEdgeKey = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.ombrix.service";
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kToastKey = "Software\\Classes\\AppUserModelID\\cn.zelvo.mcp";

class RegistryDesktop : public ::testing::Test {
 protected:
  // The XDG folders are set before the registry opens, so its desktop files land inside tmp; the
  // members are built in declaration order, tmp first, and torn down in reverse, the registry
  // before the environment is restored and tmp removed.
  RegistryDesktop() {
    env.set("XDG_CONFIG_HOME", config().c_str());
    env.set("XDG_DATA_HOME", data().c_str());
    reg = platform::open_file_registry(tmp.path / "store" / "registry.json");
  }
  fs::path config() const { return tmp.path / "config"; }
  fs::path data() const { return tmp.path / "data"; }
  // Only the status counts: 0 when the value is there, kRegNotFound when it is not; the value
  // itself is thrown away.
  long query(const char* key, const char* name) {
    std::string value;
    return reg->query_string(key, name, value);
  }

  TempDir tmp;
  ScopedEnv env;
  std::shared_ptr<platform::Registry> reg;
};

TEST_F(RegistryDesktop, HostKeysCopyTheManifestWhereEachBrowserReadsIt) {
  // A non-ASCII folder name checks that the manifest's path survives the copy.
  const fs::path manifest = tmp.path / "local" / "用户" / "com.ombrix.service.json";
  fs::create_directories(manifest.parent_path());
  std::ofstream(manifest, std::ios::binary) << "{\"name\":\"com.ombrix.service\"}";
  const struct {
    const char* key;
    fs::path file;
  } hosts[] = {{kChromeKey, config() / "google-chrome/NativeMessagingHosts/com.ombrix.service.json"},
               {kEdgeKey, config() / "microsoft-edge/NativeMessagingHosts/com.ombrix.service.json"}};
  // For each browser, setting the default value copies the manifest's contents into that browser's
  // folder, and the copy's existence is the value's existence: a removed file reads as not found
  // and a delete removes the file.
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.key);
    ASSERT_EQ(reg->create_key(h.key), 0);
    EXPECT_EQ(reg->set_string(h.key, "", manifest.string()), 0);
    EXPECT_EQ(read_text(h.file), "{\"name\":\"com.ombrix.service\"}");
    EXPECT_EQ(query(h.key, ""), 0);
    fs::remove(h.file);  // deleted by hand: the registration is missing now
    EXPECT_EQ(query(h.key, ""), platform::kRegNotFound);
    EXPECT_EQ(reg->set_string(h.key, "", manifest.string()), 0);
    EXPECT_TRUE(fs::exists(h.file));
    EXPECT_EQ(reg->delete_value(h.key, ""), 0);
    EXPECT_FALSE(fs::exists(h.file));
  }
  // Key names compare without regard to case here as everywhere.
  EXPECT_EQ(reg->set_string("SOFTWARE\\google\\chrome\\nativemessaginghosts\\COM.OMBRIX.SERVICE", "",
                            manifest.string()),
            0);
  EXPECT_TRUE(fs::exists(hosts[0].file));
  // A value naming a manifest that cannot be read changes nothing.
  EXPECT_NE(reg->set_string(kEdgeKey, "", (tmp.path / "missing.json").string()), 0);
  EXPECT_EQ(query(kEdgeKey, ""), platform::kRegNotFound);
  EXPECT_FALSE(fs::exists(hosts[1].file));
  // Other values of those keys are plain values.
  EXPECT_EQ(reg->set_string(kChromeKey, "Other", "x"), 0);
  EXPECT_EQ(query(kChromeKey, "Other"), 0);
}

TEST_F(RegistryDesktop, RunValueIsTheAutostartEntry) {
  const fs::path entry = config() / "autostart" / "ombrix-service.desktop";
  // The Run value is a quoted command line, and the entry's Exec line repeats it unchanged.
  EXPECT_EQ(reg->set_string(kRunKey, "ombrix-service", "\"/opt/Zelvo MCP/ombrix-service\""), 0);
  EXPECT_EQ(read_text(entry),
            "[Desktop Entry]\nType=Application\nName=ombrix-service\nExec=\"/opt/Zelvo MCP/ombrix-service\"\n");
  EXPECT_EQ(query(kRunKey, "ombrix-service"), 0);
  fs::remove(entry);
  EXPECT_EQ(query(kRunKey, "ombrix-service"), platform::kRegNotFound);
  // Value names ignore case as key names do: a value set as "Ombrix-Service" is found as
  // "ombrix-service", and a second delete of it reports not found.
  EXPECT_EQ(reg->set_string(kRunKey, "Ombrix-Service", "\"/o\""), 0);
  EXPECT_EQ(query(kRunKey, "ombrix-service"), 0);
  EXPECT_EQ(reg->delete_value(kRunKey, "ombrix-service"), 0);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(reg->delete_value(kRunKey, "ombrix-service"), platform::kRegNotFound);

  // A program no entry can start is refused, and nothing is left behind.
  EXPECT_NE(reg->set_string(kRunKey, "ombrix-service", "\"\""), 0);
  // A control byte inside the path is refused just as an empty program is.
  EXPECT_NE(reg->set_string(kRunKey, "ombrix-service", "\"/a\x01b\""), 0);
  EXPECT_EQ(query(kRunKey, "ombrix-service"), platform::kRegNotFound);
  EXPECT_FALSE(fs::exists(entry));
  // Other programs' Run values mean nothing to this desktop.
  EXPECT_EQ(reg->set_string(kRunKey, "other", "\"/x\""), 0);
  // Only the value named ombrix-service maps to an autostart entry.
  EXPECT_FALSE(fs::exists(config() / "autostart" / "other.desktop"));
}

TEST(DesktopEntryText, ExecQuotesAndEscapes) {
  // The expected strings are C++ literals: "$" in the program first gets a backslash for the
  // quoted Exec argument, then that backslash is doubled by the desktop string escape, so the
  // entry text holds two backslashes before "$"; a backslash ends up as four, a percent sign is
  // doubled, and a newline becomes backslash-n.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/o", "\"/opt/o\""},
      {"/opt/Zelvo MCP/o", "\"/opt/Zelvo MCP/o\""},
      {"/a\"b/$HOME/`x`", "\"/a\\\\\"b/\\\\$HOME/\\\\`x\\\\`\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},  // four backslashes stand for one
      {"/100%/%f", "\"/100%%/%%f\""},
      {"/a\nb", "\"/a\\nb\""},
      {"/用户/o", "\"/用户/o\""},
  };
  for (const auto& [program, exec] : cases) EXPECT_EQ(platform::desktop_exec_value(program), exec) << program;
  // An empty path, a DEL byte or a byte that is not valid UTF-8 gives no Exec value at all.
  EXPECT_FALSE(platform::desktop_exec_value(""));
  EXPECT_FALSE(platform::desktop_exec_value("/a\x7f"));
  EXPECT_FALSE(platform::desktop_exec_value("/a\xFF"));
  // Plain desktop strings escape the tab but keep spaces and non-ASCII text as they are.
  EXPECT_EQ(platform::desktop_string_value("Zelvo MCP\t说"), "Zelvo MCP\\t说");
}

TEST_F(RegistryDesktop, ToastIdentityIsAHiddenEntryWithTheColourIcon) {
  // The entry and the icon are both named after the identity key's last part.
  const fs::path entry = data() / "applications" / "cn.zelvo.mcp.desktop";
  const fs::path icon = data() / "icons/hicolor/32x32/apps/cn.zelvo.mcp.png";
  ASSERT_EQ(reg->create_key(kToastKey), 0);
  EXPECT_EQ(reg->set_string(kToastKey, "DisplayName", "Zelvo MCP"), 0);
  const std::string text = read_text(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Zelvo MCP\nNoDisplay=true\nIcon=" +
                               icon.string() + "\n"))
      << text;
  EXPECT_THAT(text, HasSubstr("\nExec=\""));  // the running program

  // Whatever the URI names, the icon file written is the 32-pixel PNG entry of the embedded icon.
  EXPECT_EQ(reg->set_string(kToastKey, "IconUri", "file:///opt/o"), 0);
  auto png = ico_png_entry(embedded_icon_ico(), 32);
  ASSERT_TRUE(png);
  EXPECT_EQ(read_text(icon), std::string(reinterpret_cast<const char*>(png->data()), png->size()));
  // Bytes 1 to 3 of a PNG file spell its signature.
  EXPECT_EQ(read_text(icon).substr(1, 3), "PNG");

  for (const auto& [name, file] : {std::pair{"DisplayName", entry}, std::pair{"IconUri", icon}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(query(kToastKey, name), 0);
    fs::remove(file);
    EXPECT_EQ(query(kToastKey, name), platform::kRegNotFound);
  }
}

// With no XDG folders and no HOME there is no desktop folder to write to, yet the Run value still
// sets, queries and deletes as a plain value in the store.
TEST_F(RegistryDesktop, WithoutDesktopFoldersValuesArePlain) {
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_EQ(reg->set_string(kRunKey, "ombrix-service", "\"/o\""), 0);
  EXPECT_EQ(query(kRunKey, "ombrix-service"), 0);
  EXPECT_EQ(reg->delete_value(kRunKey, "ombrix-service"), 0);
}

}  // namespace
