// The registrations on the Linux desktop are the desktop's own files: the browsers' links to the
// host manifest and the toast identity's hidden entry with its icon; and the rules of the
// desktop entries they are written in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/appcontext.h"
#include "file_text.h"
#include "platform/desktop_files.h"
#include "platform/process.h"
#include "platform/registrations.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using platform::Browser;
using ::testing::HasSubstr;

namespace {

// Points the config and data homes into a temporary folder and writes the manifest under a
// non-ASCII folder name. tmp is declared first because manifest is built from tmp.path. reg is
// created before the constructor body sets the variables, and a later test unsets them after
// setup, so these tests rely on the environment being read at each call.
class Registrations : public ::testing::Test {
 protected:
  Registrations() {
    env.set("XDG_CONFIG_HOME", config().c_str());
    env.set("XDG_DATA_HOME", data().c_str());
    fs::create_directories(manifest.parent_path());
    std::ofstream(manifest) << "{\"name\":\"com.ombrix.service\"}";
  }
  fs::path config() const { return tmp.path / "config"; }
  fs::path data() const { return tmp.path / "data"; }
  // The path where one browser folder expects the link to the host manifest.
  fs::path link(const char* browser) const {
    return config() / browser / "NativeMessagingHosts" / "com.ombrix.service.json";
  }

  TempDir tmp;
  ScopedEnv env;
  const fs::path manifest = tmp.path / "local" / "用户" / "com.ombrix.service.json";
  std::shared_ptr<platform::Registrations> reg = platform::current_user_registrations(program_identity());
};

// Before any write, the check reports kRegNotFound. The loop shows that one chrome write covers
// two folders, and an edge write covers a third. Checking edge after the chrome write shows that
// each browser value is checked on its own.
TEST_F(Registrations, NativeHostIsALinkWhereEachBrowserLooks) {
  EXPECT_EQ(reg->check_native_host(Browser::chrome, manifest), platform::kRegNotFound);
  EXPECT_EQ(reg->write_native_host(Browser::chrome, manifest), 0);
  EXPECT_EQ(reg->check_native_host(Browser::chrome, manifest), 0);
  EXPECT_EQ(reg->check_native_host(Browser::edge, manifest), platform::kRegNotFound);  // one browser at a time
  EXPECT_EQ(reg->write_native_host(Browser::edge, manifest), 0);
  for (const char* browser : {"google-chrome", "chromium", "microsoft-edge"}) {
    SCOPED_TRACE(browser);
    // The link holds the manifest's absolute path exactly, and reading through it gives the
    // manifest's content.
    EXPECT_EQ(fs::read_symlink(link(browser)), manifest);
    EXPECT_EQ(read_text(link(browser)), "{\"name\":\"com.ombrix.service\"}");
  }
  // The manifest gone: every link dangles, so nothing is registered.
  fs::rename(manifest, tmp.path / "elsewhere.json");
  // A dangling link counts as not registered for every browser value.
  EXPECT_EQ(reg->check_native_host(Browser::chrome, manifest), platform::kRegNotFound);
  EXPECT_EQ(reg->check_native_host(Browser::edge, manifest), platform::kRegNotFound);
}

// What may stand where a link belongs: each reads as missing, and writing puts the link there.
TEST_F(Registrations, AnythingButTheLinkIsMissingAndReplaced) {
  // Each case names one folder and a function that puts something at that folder's link path,
  // given the link path and the manifest.
  const struct Case {
    const char* name;
    const char* where;
    void (*place)(const fs::path& at, const fs::path& manifest);
  } cases[] = {
      {"nothing in Chromium's folder", "chromium", [](const fs::path&, const fs::path&) {}},
      {"a dangling link", "google-chrome",
       [](const fs::path& at, const fs::path&) { fs::create_symlink("/gone/com.ombrix.service.json", at); }},
      {"a link to another manifest", "chromium",
       [](const fs::path& at, const fs::path& m) {
         std::ofstream(m.parent_path() / "other.json") << "{}";
         fs::create_symlink(m.parent_path() / "other.json", at);
       }},
      {"a copy of the manifest (as older versions wrote)", "google-chrome",
       [](const fs::path& at, const fs::path& m) { fs::copy_file(m, at); }},
      {"an empty folder", "chromium", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"a link to a link to the manifest", "google-chrome",
       [](const fs::path& at, const fs::path& m) {
         fs::create_symlink(m, m.parent_path() / "via");
         fs::create_symlink(m.parent_path() / "via", at);
       }},
  };
  // Each round starts from an empty config folder and a valid registration. It then replaces one
  // folder's link with the case's content. Only the double link still resolves to the manifest
  // itself, so only it checks as registered. Writing then puts a direct link in place of whatever
  // stands there, even a working double link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config());
    // "via" lies beside the manifest, outside config(), so remove_all does not reach it.
    // fs::remove on a missing path only returns false.
    fs::remove(manifest.parent_path() / "via");
    ASSERT_EQ(reg->write_native_host(Browser::chrome, manifest), 0);
    // The link was just written as a symlink, so this removes it. Where the case places nothing,
    // the path stays absent.
    fs::remove(link(c.where));
    c.place(link(c.where), manifest);
    const bool same_file = std::string(c.name).starts_with("a link to a link");
    EXPECT_EQ(reg->check_native_host(Browser::chrome, manifest), same_file ? 0 : platform::kRegNotFound);
    EXPECT_EQ(reg->write_native_host(Browser::chrome, manifest), 0);
    EXPECT_EQ(fs::read_symlink(link(c.where)), manifest);
    EXPECT_EQ(reg->check_native_host(Browser::chrome, manifest), 0);
  }

  // A folder with content is not ours to remove: the write fails and it stays.
  fs::remove(link("microsoft-edge"));
  // A folder with content stands where the link belongs. The write returns nonzero, the folder is
  // left in place, and the check still reads as missing.
  fs::create_directories(link("microsoft-edge") / "inside");
  EXPECT_NE(reg->write_native_host(Browser::edge, manifest), 0);
  EXPECT_TRUE(fs::is_directory(link("microsoft-edge") / "inside"));
  EXPECT_EQ(reg->check_native_host(Browser::edge, manifest), platform::kRegNotFound);
  // Only our link and that folder are left: no temporary link beside them.
  std::vector<fs::path> left;
  // The parent folder holds only the path the link belongs at. This shows that the failed write
  // removed any temporary link it made.
  for (const auto& e : fs::directory_iterator(link("microsoft-edge").parent_path())) left.push_back(e.path());
  EXPECT_THAT(left, ::testing::ElementsAre(link("microsoft-edge")));
}

// A relative manifest name resolves against the working directory at write time. The link stores
// the absolute path, so it still resolves after the working directory is put back.
TEST_F(Registrations, NativeHostLinksNameAnAbsolutePathAndTemporaryLinksLeftByAKillGo) {
  const fs::path cwd = fs::current_path();
  fs::current_path(manifest.parent_path());
  EXPECT_EQ(reg->write_native_host(Browser::edge, "com.ombrix.service.json"), 0);
  EXPECT_EQ(reg->check_native_host(Browser::edge, "com.ombrix.service.json"), 0);
  fs::current_path(cwd);
  EXPECT_EQ(fs::read_symlink(link("microsoft-edge")), manifest);

  // A writer killed between its temporary link and the rename (no process has this id).
  const fs::path stale = link("microsoft-edge").string() + ".999999999.0.tmp";
  fs::create_symlink(manifest, stale);
  EXPECT_EQ(reg->check_native_host(Browser::edge, manifest), 0);
  EXPECT_FALSE(fs::is_symlink(stale));
}

// With neither XDG_CONFIG_HOME nor HOME set, no config folder can be found, so both the write and
// the check return kRegNotFound. Once XDG_DATA_HOME is also unset, the toast identity, which lives
// under the data home, cannot be written, and its name cannot be read.
TEST_F(Registrations, WithoutAConfigHomeNothingIsRegistered) {
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_EQ(reg->write_native_host(Browser::chrome, manifest), platform::kRegNotFound);
  EXPECT_EQ(reg->check_native_host(Browser::chrome, manifest), platform::kRegNotFound);
  env.set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(reg->write_toast_identity("Zelvo MCP", "file:///x").key, platform::kRegNotFound);
  std::string name;
  EXPECT_EQ(reg->read_toast_display_name(name), platform::kRegNotFound);
}

// write_toast_identity returns a separate status for the key, the display name and the icon, each
// 0 on success. The entry is hidden with NoDisplay, and its Icon holds the absolute path of a
// 32-pixel PNG in the data home's hicolor theme.
TEST_F(Registrations, ToastIdentityIsAHiddenEntryWithTheColourIcon) {
  const fs::path entry = data() / "applications" / "cn.zelvo.mcp.desktop";
  const fs::path icon = data() / "icons/hicolor/32x32/apps/cn.zelvo.mcp.png";
  auto status = reg->write_toast_identity("Zelvo MCP", "file:///opt/o");
  EXPECT_EQ(status.key, 0);
  EXPECT_EQ(status.display_name, 0);
  EXPECT_EQ(status.icon, 0);
  const std::string text = read_text(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Zelvo MCP\nNoDisplay=true\nIcon=" +
                               icon.string() + "\n"))
      << text;
  EXPECT_THAT(text, HasSubstr("\nExec=\""));  // the running program
  // The icon file must be byte for byte the 32-pixel PNG taken from the embedded ICO.
  auto png = ico_png_entry(embedded_icon_ico(), 32);
  ASSERT_TRUE(png);
  EXPECT_EQ(read_text(icon), std::string(reinterpret_cast<const char*>(png->data()), png->size()));
  std::string name;
  EXPECT_EQ(reg->read_toast_display_name(name), 0);
  EXPECT_EQ(name, "Zelvo MCP");

  // A control character cannot be written into the entry's name, so the display_name status is the
  // nonzero value expected here. With no second argument, the icon status is still zero.
  EXPECT_EQ(reg->write_toast_identity("a\x01" "b", std::nullopt).display_name, 13);  // no entry can hold it
  EXPECT_FALSE(reg->write_toast_identity("Zelvo MCP", std::nullopt).icon);
  fs::remove(entry);
  EXPECT_EQ(reg->read_toast_display_name(name), platform::kRegNotFound);
  // A file where the applications folder belongs: the identity cannot be made.
  fs::remove_all(data() / "applications");
  // A plain file stands where the applications folder belongs, so the entry cannot be created and
  // the key status is nonzero.
  std::ofstream(data() / "applications") << "x";
  EXPECT_NE(reg->write_toast_identity("Zelvo MCP", std::nullopt).key, 0);
}

// Autostart is on only while the session will start the entry: one it has hidden or switched off
// reads as off, and switching on writes an entry without those keys.
TEST_F(Registrations, AutostartEntryTheSessionSwitchedOffReadsAsOff) {
  // Each case is text added to a minimal entry, paired with whether autostart should read as on.
  // Only the exact words true and false count, blanks around = are allowed, and keys in any group
  // other than [Desktop Entry] are ignored.
  const fs::path entry = config() / "autostart" / "ombrix-service.desktop";
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden = true\n", false},
      {"Hidden=false\n", true},
      {"Hidden=True\n", true},  // booleans are the exact words
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Action x]\nHidden=true\n", true},  // another group's key
  };
  for (const auto& [extra, on] : cases) {
    SCOPED_TRACE(extra);
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=\"/opt/o\"\n" << extra;
    std::string command;
    // Off reads as kRegNotFound. On returns the Exec value with its quotes kept.
    EXPECT_EQ(reg->read_autostart(command), on ? 0 : platform::kRegNotFound);
    if (on) {
      EXPECT_EQ(command, "\"/opt/o\"");
    }
  }
  // The entry has both switches off. Writing must drop both keys, so that it reads as on
  // afterwards.
  std::ofstream(entry) << "[Desktop Entry]\nHidden=true\nX-GNOME-Autostart-enabled=false\n";
  EXPECT_EQ(reg->write_autostart("\"/opt/o\""), 0);
  std::string command;
  EXPECT_EQ(reg->read_autostart(command), 0);
  EXPECT_THAT(read_text(entry), ::testing::Not(HasSubstr("Hidden")));
  EXPECT_THAT(read_text(entry), ::testing::Not(HasSubstr("X-GNOME")));
}

TEST(DesktopEntryText, ExecQuotesAndEscapes) {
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
  // An empty path, a DEL byte, or a byte that is never valid UTF-8 yields no value.
  EXPECT_FALSE(platform::desktop_exec_value(""));
  EXPECT_FALSE(platform::desktop_exec_value("/a\x7f"));
  EXPECT_FALSE(platform::desktop_exec_value("/a\xFF"));
  EXPECT_EQ(platform::desktop_string_value("Zelvo MCP\t说"), "Zelvo MCP\\t说");
}

TEST(DesktopEntryText, ValuesReadBack) {
  const std::string text =
      "# Name=comment\n[Other]\nName=not this\n[Desktop Entry]\nType=Application\nNameX=no\nName = Zelvo\\sMCP\\t说\\\\\r\n"
      "Exec=\"/a\\\\\\\\b\"\n[Desktop Action x]\nIcon=no\n";
  EXPECT_EQ(platform::desktop_entry_value(text, "Name"), "Zelvo MCP\t说\\");
  EXPECT_EQ(platform::desktop_entry_value(text, "Exec"), "\"/a\\\\b\"");
  EXPECT_FALSE(platform::desktop_entry_value(text, "Icon"));
  // The last check round-trips a newline and a trailing backslash through the writer and the
  // reader.
  EXPECT_FALSE(platform::desktop_entry_value("Name=x\n", "Name"));  // outside any group
  EXPECT_EQ(platform::desktop_entry_value(platform::desktop_entry_text({{"Name", platform::desktop_string_value("a\nb\\")}}),
                                          "Name"),
            "a\nb\\");
}

// Readers drop the blanks before a value: a leading one is written as \s and reads back whole,
// through our reader and to the desktop's own validator.
TEST(DesktopEntryText, LeadingBlankReadsBackWhole) {
  // Each value has leading or trailing blanks, including one made only of a blank. Each is written
  // as Comment and read back. It is also checked by the desktop validator when that is found on
  // PATH; otherwise that step is skipped.
  for (const char* value : {" Zelvo", "  two", " ", "a b "}) {
    const auto written = platform::desktop_string_value(value);
    ASSERT_TRUE(written) << value;
    const std::string text = platform::desktop_entry_text({{"Name", "Zelvo MCP"}, {"Comment", written}});
    EXPECT_EQ(platform::desktop_entry_value(text, "Comment"), value) << text;
    TempDir dir;
    const auto entry = dir.path / "x.desktop";
    std::ofstream(entry, std::ios::binary) << text << "Exec=/bin/true\n";
    if (auto validate = platform::find_program("desktop-file-validate")) {
      // Both paths are single-quoted for the shell. std::system gives 0 when the validator exits
      // with 0.
      const std::string run = "'" + validate->string() + "' '" + entry.string() + "'";
      EXPECT_EQ(std::system(run.c_str()), 0) << text;
    }
  }
  EXPECT_EQ(platform::desktop_string_value(" a"), "\\sa");
}

}  // namespace
