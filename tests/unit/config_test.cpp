// config.json: the forgiving reader, the written form and saving.
#include "core/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "core/log.h"
#include "remove_tree.h"

namespace fs = std::filesystem;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing the whole data folder, not only config.json, gives each test the missing-file case
    // at its start and lets the save tests check that save_config creates the folder again.
    remove_tree(get_data_dir());
  }
  // Writes the raw bytes of `text` as the whole of config.json, creating the folder that SetUp
  // removed; binary mode keeps \r\n and stray bytes exactly as given.
  void write(const std::string& text) {
    fs::create_directories(get_data_dir());
    std::ofstream(get_config_path(), std::ios::binary) << text;
  }
  // Reads the file back byte for byte, so comparisons see the exact written form, line endings
  // included.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Each nullopt means the field must be absent after loading; Expect{} therefore means all three
// are absent.
struct Expect {
  std::optional<bool> auto_start;
  std::optional<std::string> default_browser;
  std::optional<std::string> agent_script;
};

// The input text is streamed into each failure message, so a failing table case names the file
// content that caused it.
void expect_config(const Config& c, const Expect& e, const std::string& text) {
  EXPECT_EQ(c.auto_start, e.auto_start) << text;
  EXPECT_EQ(c.default_browser, e.default_browser) << text;
  EXPECT_EQ(c.agent_script, e.agent_script) << text;
}

}  // namespace

// With no file, load_config gives a Config whose three fields are all absent.
TEST_F(ConfigTest, MissingFileGivesAllAbsent) {
  expect_config(load_config(), {}, "(no file)");
}

TEST_F(ConfigTest, ForgivingReader) {
  const Expect none{};
  // Each case is a whole file and the Config expected from it. The reader keeps nothing if any
  // part is wrong: a duplicate key, a wrong type, a null, a key in the wrong case, trailing text,
  // cut-off input, bad UTF-8 or a leading byte-order mark all give all-absent. Unknown keys are
  // skipped, an empty string is kept as "", and a two-element array is read by position as
  // autoStart then defaultBrowser.
  const struct {
    std::string text;
    Expect expect;
  } cases[] = {
      {"", none},
      {" \t\r\n", none},
      {"\xEF\xBB\xBF{\"defaultBrowser\":\"edge\"}", none},
      {"{\"defaultBrowser\":\"edge\",\"theme\":{\"x\":[1,2,{}]}}", {std::nullopt, "edge", std::nullopt}},
      {"\r\n {\"autoStart\":false,\"defaultBrowser\":\"\",\"agentScript\":\"C:\\\\a b\\\\x.mjs\"}\n",
       {false, "", "C:\\a b\\x.mjs"}},
      {"{\"defaultBrowser\":\"edge\",\"defaultBrowser\":\"chrome\"}", none},
      {"{\"autoStart\":\"yes\",\"defaultBrowser\":\"edge\"}", none},
      {"{\"autoStart\":1,\"defaultBrowser\":\"edge\"}", none},
      {"{\"defaultBrowser\":null,\"autoStart\":null}", none},
      {"{\"DefaultBrowser\":\"edge\"}", none},
      {"[true,\"edge\"]", {true, "edge", std::nullopt}},
      {"[]", none},
      {"[true,\"edge\",\"s\",null]", none},
      {"{\"defaultBrowser\":\"edge\"}{}", none},
      {"{\"defaultBrowser\":\"edge\"} x", none},
      {"\"edge\"", none},
      {"null", none},
      {"{\"defaultBrowser\":\"edge\"", none},
      {"{\"defaultBrowser\":\"\xC3\"}", none},
      {"{\"agentScript\":\"/s\"} \xFF", none},
  };
  // Every case rewrites the same file, so write must replace the old contents entirely.
  for (const auto& c : cases) {
    write(c.text);
    expect_config(load_config(), c.expect, c.text);
  }
}

// Two writes with a load after each: the second load sees the new value, so load_config rereads
// the file on each call.
TEST_F(ConfigTest, ReadsAfreshEachCall) {
  write("{\"defaultBrowser\":\"edge\"}");
  EXPECT_EQ(load_config().default_browser, "edge");
  write("{\"defaultBrowser\":\"chrome\"}");
  EXPECT_EQ(load_config().default_browser, "chrome");
}

TEST(ConfigEncode, WrittenForm) {
  // Only present fields are written, in the order autoStart, defaultBrowser, agentScript, with
  // two-space indent and no trailing newline. An all-absent Config is "{}". Backslashes and quotes
  // are escaped, while non-ASCII text is written as-is.
  EXPECT_EQ(encode_config({}), "{}");
  Config all{true, "edge", "C:\\Users\\张三\\agent \"x\".mjs"};
  EXPECT_EQ(encode_config(all),
            "{\n  \"autoStart\": true,\n  \"defaultBrowser\": \"edge\",\n"
            "  \"agentScript\": \"C:\\\\Users\\\\张三\\\\agent \\\"x\\\".mjs\"\n}");
  Config one;
  one.agent_script = "/a/b";
  EXPECT_EQ(encode_config(one), "{\n  \"agentScript\": \"/a/b\"\n}");
}

TEST_F(ConfigTest, SaveCreatesTheFolderReplacesWholeAndReadsBack) {
  // Invalid content is written and then the whole folder is removed, so save_config must create
  // the folder itself.
  write("{\"defaultBrowser\":\"edge\",\"handEdited\":1");  // invalid before
  remove_tree(get_data_dir());
  Config c{false, "chrome", std::nullopt};
  // save_config answers nullopt on success and an error text otherwise.
  ASSERT_EQ(save_config(c), std::nullopt);
  EXPECT_EQ(slurp(get_config_path()), "{\n  \"autoStart\": false,\n  \"defaultBrowser\": \"chrome\"\n}");
  expect_config(load_config(), {false, "chrome", std::nullopt}, "saved");
  // An all-absent save replaces the earlier fields rather than merging with them.
  ASSERT_EQ(save_config({}), std::nullopt);
  EXPECT_EQ(slurp(get_config_path()), "{}");
  // No temporary file is left beside it.
  size_t files = 0;
  // service.log is not counted, so the single file counted must be config.json.
  for (const auto& entry : fs::directory_iterator(get_data_dir())) files += entry.path().filename() != "service.log";
  EXPECT_EQ(files, 1u);
}

TEST_F(ConfigTest, SaveFailureKeepsWhatIsThereAndSaysWhy) {
  // A folder in the file's place: the rename cannot replace it.
  fs::create_directories(get_config_path() / "kept");
  auto err = save_config(Config{true, std::nullopt, std::nullopt});
  ASSERT_TRUE(err);
  // The error text carries the operating system's error code in the form "(os error N)".
  EXPECT_NE(err->find("(os error "), std::string::npos) << *err;
  // The directory in the file's place and its content survive the failed save.
  EXPECT_TRUE(fs::exists(get_config_path() / "kept"));
  size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(get_data_dir()))
    leftovers += path_utf8(entry.path().filename()).ends_with(".tmp");
  EXPECT_EQ(leftovers, 0u);
}
