// Toasts through a recording sink, the toast identity, and the file registry store that keeps it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "data_home.h"
#include "platform/registry.h"
#include "platform/toast_sink.h"
#include "toast.h"

namespace {

class RecordingSink : public platform::ToastSink {
 public:
  void send(const std::string& app_id, const std::string& heading, const std::string& body, Done done) override {
    calls.push_back({app_id, heading, body});
    done(error);
  }
  std::vector<std::vector<std::string>> calls;
  std::optional<std::string> error;
};

TEST(Toast, HeadingByLevel) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"success", "Done", "✓ Done"}, {"warn", "Hm", "⚠ Hm"},   {"warn", "", "⚠ "},
      {"Success", "T", "T"},         {"warning", "T", "T"},    {"info", "T", "T"},
      {"", "T", "T"},
  };
  for (const auto& [level, title, heading] : cases) EXPECT_EQ(toast_heading(level, title), heading) << level;
}

TEST(Toast, ShowReportsWhatTheSinkSays) {
  auto sink = std::make_shared<RecordingSink>();
  platform::set_toast_sink(sink);
  std::vector<bool> outcomes;
  auto record = [&](bool shown) { outcomes.push_back(shown); };
  show_toast("success", "T", "B", record);
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0], (std::vector<std::string>{"cn.zelvo.mcp", "✓ T", "B"}));
  sink->error = "refused";
  show_toast("warn", "W", "B", record);
  show_warning("W", "B");  // nobody asks for its outcome
  EXPECT_EQ(sink->calls.back()[1], "⚠ W");
  platform::set_toast_sink(nullptr);
  show_toast("info", "T", "B", record);  // no notification service at all
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, false}));
}

TEST(Toast, IconUriFromExecutablePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Program Files\\Zelvo MCP\\ombrix-service.exe", "file:///C:/Program Files/Zelvo MCP/ombrix-service.exe"},
      {"\\\\server\\share\\app\\o.exe", "file:////server/share/app/o.exe"},
      {"D:/mixed\\path.exe", "file:///D:/mixed/path.exe"},
      {"C:\\用户\\程序.exe", "file:///C:/用户/程序.exe"},
      {"/opt/zelvo mcp/ombrix-service", "file:///opt/zelvo mcp/ombrix-service"},
      {"/a/b\xff", "file:///a/b\xEF\xBF\xBD"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(icon_uri_from_path(path), uri) << path;
}

TEST(Toast, EncodeWideEndsInOneNul) {
  EXPECT_EQ(encode_wide(""), std::u16string(1, u'\0'));
  EXPECT_EQ(encode_wide("Zelvo MCP"), std::u16string(u"Zelvo MCP") + u'\0');
  EXPECT_EQ(encode_wide("说✓"), std::u16string(u"说✓") + u'\0');
  EXPECT_EQ(encode_wide("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00, 0}));
}

// A registry whose calls can be made to fail.
class FakeRegistry : public platform::Registry {
 public:
  long create_key(std::string_view key) override {
    keys[std::string(key)];
    return create_status;
  }
  long open_key(std::string_view) override { return 0; }
  long set_string(std::string_view key, std::string_view name, std::string_view value) override {
    long status = fail_value == name ? platform::kRegAccessDenied : 0;
    if (!status) keys[std::string(key)][std::string(name)] = std::string(value);
    return status;
  }
  long query_string(std::string_view, std::string_view, std::string&) override { return 2; }
  long delete_value(std::string_view, std::string_view) override { return 2; }
  long create_status = 0;
  std::string fail_value;
  std::map<std::string, std::map<std::string, std::string>> keys;
};

TEST(ToastIdentity, WritesDisplayNameAndIconUri) {
  FakeRegistry reg;
  register_toast_identity(reg, std::filesystem::path("/opt/zelvo/ombrix-service"));
  auto& values = reg.keys["Software\\Classes\\AppUserModelID\\cn.zelvo.mcp"];
  EXPECT_EQ(values["DisplayName"], "Zelvo MCP");
  EXPECT_EQ(values["IconUri"], "file:///opt/zelvo/ombrix-service");

  FakeRegistry unknown_exe;
  register_toast_identity(unknown_exe, std::nullopt);
  EXPECT_EQ(unknown_exe.keys["Software\\Classes\\AppUserModelID\\cn.zelvo.mcp"].count("IconUri"), 0u);

  FakeRegistry denied;
  denied.create_status = platform::kRegAccessDenied;
  register_toast_identity(denied, std::filesystem::path("/x"));
  EXPECT_TRUE(denied.keys.begin()->second.empty());  // nothing written after a failed create
}

class FileRegistry : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return home.root() / "reg" / "registry.json"; }
  DataHome home;
};

TEST_F(FileRegistry, KeysValuesAndStatusCodes) {
  auto reg = platform::open_file_registry(store());
  const std::string key = "Software\\Classes\\AppUserModelID\\cn.zelvo.mcp";
  std::string value;
  EXPECT_EQ(reg->open_key(key), platform::kRegNotFound);
  EXPECT_EQ(reg->set_string(key, "DisplayName", "x"), platform::kRegNotFound);
  EXPECT_EQ(reg->create_key(key), 0);
  EXPECT_EQ(reg->open_key("software\\classes"), 0);  // parents come with it; case does not matter
  EXPECT_EQ(reg->query_string(key, "DisplayName", value), platform::kRegNotFound);
  EXPECT_EQ(reg->set_string(key, "DisplayName", "Zelvo MCP"), 0);
  EXPECT_EQ(reg->set_string(key, "displayname", "Zelvo MCP 说"), 0);  // same value, other case
  EXPECT_EQ(reg->query_string(key, "DISPLAYNAME", value), 0);
  EXPECT_EQ(value, "Zelvo MCP 说");
  EXPECT_EQ(reg->create_key(key), 0);  // opening an existing key keeps its values
  EXPECT_EQ(reg->delete_value(key, "DisplayName"), 0);
  EXPECT_EQ(reg->delete_value(key, "DisplayName"), platform::kRegNotFound);

  // A second handle on the same store (another process) sees the changes.
  auto other = platform::open_file_registry(store());
  EXPECT_EQ(other->open_key(key), 0);
}

TEST_F(FileRegistry, RunKeyExistsFromTheStart) {
  auto reg = platform::open_file_registry(store());
  const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_EQ(reg->open_key(run), 0);
  std::string value;
  EXPECT_EQ(reg->query_string(run, "ombrix-service", value), platform::kRegNotFound);
  EXPECT_EQ(reg->set_string(run, "ombrix-service", "\"/opt/o\""), 0);
  EXPECT_EQ(reg->query_string(run, "ombrix-service", value), 0);
  EXPECT_EQ(value, "\"/opt/o\"");
  EXPECT_EQ(reg->open_key(run + "\\Sub"), platform::kRegNotFound);
}

TEST_F(FileRegistry, CorruptStoreIsReportedAndKept) {
  std::filesystem::create_directories(store().parent_path());
  { std::ofstream(store()) << "{not json"; }
  auto reg = platform::open_file_registry(store());
  EXPECT_NE(reg->create_key("Software\\X"), 0);
  std::ifstream in(store());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{not json");
}

TEST_F(FileRegistry, ConcurrentWritersLoseNothing) {
  const std::string key = "Software\\T";
  ASSERT_EQ(platform::open_file_registry(store())->create_key(key), 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      auto reg = platform::open_file_registry(store());
      for (int i = 0; i < 25; ++i) reg->set_string(key, "v" + std::to_string(w) + "_" + std::to_string(i), "x");
    });
  for (auto& t : writers) t.join();
  auto reg = platform::open_file_registry(store());
  std::string value;
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 25; ++i)
      EXPECT_EQ(reg->query_string(key, "v" + std::to_string(w) + "_" + std::to_string(i), value), 0);
}

}  // namespace
