// The tray against a fake shell: images, status line, menu, refresh ticks and menu actions.
#include "core/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/text.h"
#include "core/fatal.h"
#include "core/log.h"
#include "fake_shell.h"
#include "fake_url_opener.h"
#include "log_capture.h"
#include "remove_tree.h"
#include "temp_folder.h"
#include "test_env.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// Fixed wall-clock reading in milliseconds that every fixture starts from. Presence times are
// written relative to it, so moving now_ past the 30 000 ms online window turns a browser offline.
constexpr uint64_t kNow = 1'700'000'000'000;

// The single pixel's bytes are laid out R, G, B, A, the same interleaving the two-pixel image
// further down uses.
platform::RgbaImage one_pixel(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {1, 1, {r, g, b, a}}; }

// A private APPDATA (config.json, run.flag) and a fixed clock for each test.
class TrayTest : public ::testing::Test {
 protected:
  // APPDATA must point at the temporary folder before get_data_dir() is called, so that
  // config.json and run.flag written by these tests land there. The clock hook captures this, so
  // later assignments to now_ move time for the code under test.
  void SetUp() override {
    root_ = test_folders::make_temp_folder("ombrix-tray-test-");
    old_appdata_ = test_env::get("APPDATA");
    test_env::set("APPDATA", path_utf8(root_));
    fs::create_directories(get_data_dir());
    set_clock_for_tests([this] { return now_; });
    // A fresh state per test: no presence, no login snapshot and no pending update, which is why
    // the first status line is the offline, not-logged-in form.
    state_ = std::make_shared<AppState>(TaskBoard{});
  }
  // Restores the real clock and the earlier APPDATA before deleting the folder. The optional keeps
  // the case where APPDATA was not set at all.
  void TearDown() override {
    set_clock_for_tests({});
    test_env::set("APPDATA", old_appdata_);
    remove_tree(root_);
  }
  // Replaces config.json wholesale. The status line picks up each rewrite without any other
  // signal, so it reads the file on every call.
  void write_config(const std::string& json) { std::ofstream(get_data_dir() / "config.json") << json; }
  // Stores the browser's last hello time in milliseconds. Online checks compare it against the
  // clock.
  void seen(const std::string& browser, uint64_t at) {
    state_->presence.with([&](auto& p) { p[browser] = at; });
  }
  // Replaces the login snapshot whose nickname, if usable, fills the bracketed part of the status
  // line.
  void snapshot(nlohmann::json value) {
    state_->auth_snapshot.with([&](auto& s) { s = std::move(value); });
  }
  // Makes an update pending. The menu then gains a svc-update item, and the svc-update action
  // opens the URL.
  void pending_update(std::string version, std::string url) {
    state_->svc_update.with([&](auto& s) { s = SvcUpdate{std::move(version), std::move(url)}; });
  }

  fs::path root_;
  std::optional<std::string> old_appdata_;
  uint64_t now_ = kNow;
  // Shared handle: the refresher and the menu handler take it, while the free formatting functions
  // take the dereferenced state.
  AppStateHandle state_;
  // Records posted jobs, tray specs, menu and image sets, windows and the exit code instead of
  // touching a real desktop.
  FakeShell shell_;
  // Collects the URLs handed to it so the svc-update action can be checked without opening
  // anything.
  RecordingOpener opener_;
};

}  // namespace

// Grey is 0.299 R + 0.587 G + 0.114 B, truncated and written to all three channels. Pure red gives
// 76.245, kept as 76; green gives 149.685, kept as 149; blue gives 29.07, kept as 29. White stays
// 255 because the weights sum to one. Alpha is copied unchanged, even zero.
TEST(TrayImages, GreyIsBt601LumaTruncatedAlphaKept) {
  struct Case {
    platform::RgbaImage in, out;
  } cases[] = {
      {one_pixel(255, 255, 255, 0), one_pixel(255, 255, 255, 0)},
      {one_pixel(255, 255, 255, 131), one_pixel(255, 255, 255, 131)},
      {one_pixel(255, 0, 0, 200), one_pixel(76, 76, 76, 200)},
      {one_pixel(0, 255, 0, 200), one_pixel(149, 149, 149, 200)},
      {one_pixel(0, 0, 255, 200), one_pixel(29, 29, 29, 200)},
      {one_pixel(10, 20, 30, 7), one_pixel(18, 18, 18, 7)},  // 18.15 truncated
  };
  for (const auto& c : cases) EXPECT_EQ(make_grey_image(c.in), c.out);

  // Two pixels, red with alpha 1 then blue with alpha 2, show the conversion runs per pixel. They
  // also show that the colour image is passed through as given.
  platform::RgbaImage two{2, 1, {255, 0, 0, 1, 0, 0, 255, 2}};
  auto images = make_tray_images(two);
  EXPECT_EQ(images.colour, two);
  EXPECT_EQ(images.grey.pixels, (std::vector<uint8_t>{76, 76, 76, 1, 29, 29, 29, 2}));
}

// Without an icon, make_tray_images throws FatalError rather than returning empty images; its
// message is compared verbatim.
TEST(TrayImages, NoIconIsTheFatalError) {
  try {
    make_tray_images(std::nullopt);
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "default window icon (bundle.icon 需含 png)");
  }
}

// Only an object holding a nickname string with a non-blank character yields the name, and it is
// shown untrimmed. No snapshot gives the not-logged-in text. Every other snapshot counts as logged
// in without a name: an empty object, a non-string, blank or null nickname, an array or a bare
// string. Unicode blanks such as U+3000 count as blank, and loggedIn is ignored.
TEST(StatusLine, LoginPart) {
  struct Case {
    std::optional<nlohmann::json> snapshot;
    std::string part;
  } cases[] = {
      {std::nullopt, "（未登录）"},
      {nlohmann::json::object(), "（已登录）"},
      {nlohmann::json{{"loggedIn", false}}, "（已登录）"},
      {nlohmann::json{{"nickname", 42}}, "（已登录）"},
      {nlohmann::json{{"nickname", "  "}}, "（已登录）"},
      {nlohmann::json{{"nickname", "\u3000\t"}}, "（已登录）"},  // Unicode blanks only
      {nlohmann::json{{"nickname", nullptr}}, "（已登录）"},
      {nlohmann::json::array({"nickname"}), "（已登录）"},
      {nlohmann::json("小红"), "（已登录）"},
      {nlohmann::json{{"nickname", "小红"}, {"loggedIn", false}}, "（小红）"},
      {nlohmann::json{{"nickname", " 小红 "}}, "（ 小红 ）"},  // kept as stored
  };
  // Prints the snapshot's JSON on failure so the failing row is identifiable.
  for (const auto& c : cases) EXPECT_EQ(format_login_part(c.snapshot), c.part) << (c.snapshot ? c.snapshot->dump() : "none");
}

// The line is the plugin state, then " · ", then a browser name, then the login part.
TEST_F(TrayTest, StatusLineForms) {
  EXPECT_EQ(format_status_line(*state_), "插件离线 · 等浏览器打开（未登录）");

  // Seen 1000 ms ago, so within the online window: the standby form names the online browser with
  // its first letter upper-cased.
  seen("edge", kNow - 1000);
  EXPECT_EQ(format_status_line(*state_), "插件待命 · Edge（未登录）");

  snapshot({{"nickname", "小红"}});
  // A pinned defaultBrowser wins over the browser actually online, even when the pinned one has
  // not been seen.
  write_config(R"({"defaultBrowser": "chrome"})");  // pinned, while only edge is online
  EXPECT_EQ(format_status_line(*state_), "插件待命 · Chrome（小红）");

  // The hello at kNow - 1000 is now 31 000 ms old, past the window, so the state turns offline
  // while the pinned name stays.
  now_ = kNow + 30'000;  // edge last seen 31 s ago
  EXPECT_EQ(format_status_line(*state_), "插件离线 · Chrome（小红）");

  // A blank pin counts as no pin. With nobody online, the waiting text replaces the browser name.
  write_config(R"({"defaultBrowser": "   "})");  // blank: not pinned, and nobody online
  EXPECT_EQ(format_status_line(*state_), "插件离线 · 等浏览器打开（小红）");

  // Only the first character is upper-cased. Here it is a blank, so the rest keeps ß as stored.
  write_config(R"({"defaultBrowser": " ßx"})");  // shown as stored, the blank is the first character
  EXPECT_EQ(format_status_line(*state_), "插件离线 ·  ßx（小红）");

  write_config(R"({"defaultBrowser": "ßx"})");
  // Upper-casing uses full case mapping, so ß becomes SS while the following x stays lower-case.
  EXPECT_EQ(format_status_line(*state_), "插件离线 · SSx（小红）");

  // An unreadable config is treated as no pin, so the freshly seen chrome is named instead.
  write_config("{ not json");
  seen("chrome", now_);
  EXPECT_EQ(format_status_line(*state_), "插件待命 · Chrome（小红）");
}

// Builds menus and compares item ids, texts and the third flag, which is false only for the status
// item.
TEST_F(TrayTest, MenuItemsInOrder) {
  auto ids = [](const platform::Menu& m) {
    std::vector<std::string> out;
    for (const auto& i : m.items) out.push_back(i.id);
    return out;
  };
  // Order: status, then optional svc-update, then settings if the shell has windows, then quit
  // last.
  platform::Menu menu = build_tray_menu(shell_, *state_);
  EXPECT_THAT(ids(menu), ElementsAre("status", "settings", "quit"));
  EXPECT_EQ(menu.items[0], (platform::MenuItem{"status", "插件离线 · 等浏览器打开（未登录）", false}));
  EXPECT_EQ(menu.items[1], (platform::MenuItem{"settings", "设置", true}));
  EXPECT_EQ(menu.items[2], (platform::MenuItem{"quit", "退出", true}));

  // A pending update inserts svc-update right after status, labelled with the version; the URL is
  // not shown.
  pending_update("1.7.0", "https://example.com/dl");
  menu = build_tray_menu(shell_, *state_);
  EXPECT_THAT(ids(menu), ElementsAre("status", "svc-update", "settings", "quit"));
  EXPECT_EQ(menu.items[1], (platform::MenuItem{"svc-update", "下载新版 v1.7.0", true}));

  // A shell without windows (the Windows build) offers no settings item.
  shell_.windowed = false;
  // With windowed false the settings item is dropped while the rest keeps its order.
  EXPECT_THAT(ids(build_tray_menu(shell_, *state_)), ElementsAre("status", "svc-update", "quit"));
}

// The refresher posts a rebuild job to the shell only when what the tray shows changes. An icon
// swap is a separate job.
TEST_F(TrayTest, RefreshPostsARebuildOnlyWhenTheKeyChanges) {
  platform::RgbaImage colour = one_pixel(255, 0, 0, 255);
  shell_.trays[kMainTrayId] = platform::TrayIconSpec{kMainTrayId, make_grey_image(colour), "Zelvo MCP", {}, true, {}};
  TrayRefresher refresher(shell_, state_, make_tray_images(colour));

  // Exactly one job ran, which set the menu once. Staying offline needs no swap, since the tray
  // spec was created grey.
  refresher.tick();  // first tick: always a rebuild; offline, so no swap (the tray starts grey)
  EXPECT_EQ(shell_.run_posted(), 1u);
  EXPECT_EQ(shell_.menu_sets, 1);
  EXPECT_EQ(shell_.trays[kMainTrayId].menu.items.front().text, "插件离线 · 等浏览器打开（未登录）");

  // Three unchanged ticks leave no job queued.
  for (int i = 0; i < 3; ++i) refresher.tick();  // nothing changed: nothing posted
  EXPECT_EQ(shell_.pending(), 0u);

  snapshot({{"nickname", "a"}});
  refresher.tick();
  // The login snapshot changed but its status text did not, so no rebuild is posted.
  snapshot({{"nickname", "a"}, {"loggedIn", true}});  // same status line
  refresher.tick();
  EXPECT_EQ(shell_.run_posted(), 1u);

  // A pending update adds a fourth item, which is a visible change and posts one rebuild.
  pending_update("1.7.0", "https://example.com/a");
  refresher.tick();
  EXPECT_EQ(shell_.run_posted(), 1u);
  EXPECT_EQ(shell_.trays[kMainTrayId].menu.items.size(), 4u);
  // Only the URL differs; the item text still shows just the version, so nothing is posted and no
  // image is ever set.
  pending_update("1.7.0", "https://example.com/b");  // the link alone changes nothing shown
  refresher.tick();
  EXPECT_EQ(shell_.pending(), 0u);
  EXPECT_EQ(shell_.image_sets, 0);
}

// The icon follows online state: colour while some browser is online, grey otherwise. It is
// swapped only on a change of that state.
TEST_F(TrayTest, RefreshSwapsTheIconOnlyWhenOnlineChanges) {
  platform::RgbaImage colour = one_pixel(255, 0, 0, 255);
  TrayImages images = make_tray_images(colour);
  shell_.trays[kMainTrayId] = platform::TrayIconSpec{kMainTrayId, images.grey, "Zelvo MCP", {}, true, {}};
  seen("edge", kNow);
  TrayRefresher refresher(shell_, state_, images);

  // Online at the first tick differs from the grey start, so two jobs run: the rebuild and the
  // swap to colour.
  refresher.tick();  // online at the first tick: rebuild and swap to colour
  EXPECT_EQ(shell_.run_posted(), 2u);
  EXPECT_EQ(shell_.trays[kMainTrayId].image, colour);
  EXPECT_EQ(shell_.trays[kMainTrayId].menu.items.front().text, "插件待命 · Edge（未登录）");

  // A hello exactly 30 000 ms old still counts as online, so nothing is posted.
  now_ += 30'000;  // still online
  refresher.tick();
  EXPECT_EQ(shell_.pending(), 0u);

  // At 30 001 ms the browser is offline, which both rebuilds the menu and swaps back to grey.
  now_ += 1;  // 30 001 ms after the last hello: offline
  refresher.tick();
  EXPECT_EQ(shell_.run_posted(), 2u);
  EXPECT_EQ(shell_.trays[kMainTrayId].image, images.grey);
  // Nobody online and nothing pinned: no browser to name.
  EXPECT_EQ(shell_.trays[kMainTrayId].menu.items.front().text, "插件离线 · 等浏览器打开（未登录）");
  // Two image sets in total: colour at the first tick and grey now.
  EXPECT_EQ(shell_.image_sets, 2);
}

// No tray is registered in this shell. Both jobs are still posted and run, but they set neither
// menu nor image.
TEST_F(TrayTest, JobsDoNothingWithoutTheTray) {
  TrayRefresher refresher(shell_, state_, make_tray_images(one_pixel(1, 2, 3, 4)));
  seen("edge", kNow);
  refresher.tick();
  EXPECT_EQ(shell_.run_posted(), 2u);
  EXPECT_EQ(shell_.menu_sets + shell_.image_sets, 0);
}

// Quit sets exit code 0 and deletes run.flag.
TEST_F(TrayTest, QuitRemovesTheRunFlagAndExitsZero) {
  std::ofstream(get_run_flag_path()) << "123";
  handle_menu_event(shell_, state_, opener_, "quit");
  EXPECT_EQ(shell_.exit_code, 0);
  EXPECT_FALSE(fs::exists(get_run_flag_path()));

  // A missing run.flag is not an error: quit still exits with 0.
  FakeShell again;  // run.flag already gone: still exits 0
  handle_menu_event(again, state_, opener_, "quit");
  EXPECT_EQ(again.exit_code, 0);
}

TEST_F(TrayTest, SvcUpdateOpensOnlyHttpsLinks) {
  handle_menu_event(shell_, state_, opener_, "svc-update");  // nothing pending
  for (const char* url : {"http://example.com/x", "HTTPS://example.com/x", "file:///etc/passwd", " https://x",
                          "https:/x", ""}) {
    pending_update("1.7.0", url);
    handle_menu_event(shell_, state_, opener_, "svc-update");
  }
  EXPECT_TRUE(opener_.opened().empty());
  // An accepted URL is handed over verbatim, quotes and shell characters included. The action does
  // not exit.
  pending_update("1.7.0", "https://example.com/dl?a=1&b=\"2\" ;rm -rf");
  handle_menu_event(shell_, state_, opener_, "svc-update");
  EXPECT_THAT(opener_.opened(), ElementsAre("https://example.com/dl?a=1&b=\"2\" ;rm -rf"));
  EXPECT_FALSE(shell_.exit_code);
}

TEST_F(TrayTest, SettingsOpensOneWindowAndFrontsItLater) {
  // Ids are matched exactly and case-sensitively. The disabled status item and unknown ids do
  // nothing.
  handle_menu_event(shell_, state_, opener_, "status");  // disabled item, other ids: nothing
  handle_menu_event(shell_, state_, opener_, "Settings");
  EXPECT_TRUE(shell_.windows.empty());

  // The first click creates a fixed-size, non-resizable, centred window for index.html. It is
  // neither shown nor focused by this call.
  handle_menu_event(shell_, state_, opener_, "settings");
  ASSERT_EQ(shell_.windows.count("settings"), 1u);
  const auto& w = shell_.windows["settings"];
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Zelvo MCP · 设置");
  EXPECT_EQ(w.inner_width, 360);
  EXPECT_EQ(w.inner_height, 460);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(shell_.shown.empty());

  // A click while the window exists creates no second one. It shows and focuses the existing
  // window instead.
  handle_menu_event(shell_, state_, opener_, "settings");
  EXPECT_EQ(shell_.windows.size(), 1u);
  EXPECT_THAT(shell_.shown, ElementsAre("settings"));
  EXPECT_THAT(shell_.focused, ElementsAre("settings"));

  // A window error at creation leaves no window and does not exit. Each later click tries again.
  FakeShell broken;
  broken.window_error = "no web view";
  handle_menu_event(broken, state_, opener_, "settings");
  handle_menu_event(broken, state_, opener_, "settings");  // tries again
  EXPECT_TRUE(broken.windows.empty());
  EXPECT_FALSE(broken.exit_code);

  // A start that fails later leaves no window: the next click starts one again.
  FakeShell late;
  // settle with an error reports a failure after the start. The window entry is dropped, so the
  // next click begins a new opening rather than fronting.
  handle_menu_event(late, state_, opener_, "settings");
  late.settle("settings", "the window process did not show its window within 30 s");
  EXPECT_TRUE(late.windows.empty());
  handle_menu_event(late, state_, opener_, "settings");
  EXPECT_EQ(late.opening.count("settings"), 1u);
  EXPECT_TRUE(late.shown.empty());
}

// Each menu action says what it did in the log, and nothing when it did nothing.
TEST_F(TrayTest, MenuActionsLogWhatTheyDid) {
  // Runs every action inside the capture so the log lines can be compared in order.
  auto records = records_logged_by([&] {
    // The data folder must exist for the child's logging. A falsy result is required before
    // continuing.
    ASSERT_FALSE(create_data_dir());  // the folder the child logs to
    std::ofstream(get_run_flag_path()) << "123";
    handle_menu_event(shell_, state_, opener_, "svc-update");  // nothing pending: no line
    pending_update("1.7.0", "http://example.com/x");
    handle_menu_event(shell_, state_, opener_, "svc-update");  // not https: no line
    pending_update("1.7.0", "https://example.com/dl");
    handle_menu_event(shell_, state_, opener_, "svc-update");
    handle_menu_event(shell_, state_, opener_, "settings");
    // The second click comes while the window is still opening, so fronting waits for it to show
    // and logs nothing.
    handle_menu_event(shell_, state_, opener_, "settings");  // still starting: fronted once shown
    shell_.settle("settings");
    handle_menu_event(shell_, state_, opener_, "settings");  // fronted: no second line
    FakeShell broken;
    broken.window_error = "no web view";
    handle_menu_event(broken, state_, opener_, "settings");
    FakeShell late;
    handle_menu_event(late, state_, opener_, "settings");
    late.settle("settings", "the window process ended before it showed its window");
    handle_menu_event(shell_, state_, opener_, "quit");
    handle_menu_event(shell_, state_, opener_, "quit");  // run.flag already gone: no "cleared" line
  });
  // Three settings clicks on the same shell log "window opened" once; fronting is silent. Each
  // failure logs the error, a notification attempt joining heading and error with " | ", and the
  // send failure, since no notification service runs here. The second quit logs "user quit" but no
  // "cleared" line.
  EXPECT_THAT(records, ElementsAre("[version] open download url: https://example.com/dl", "[settings] window opened",
                                   "[settings] open failed: no web view", "[notify] show: ⚠ 设置窗口打开失败 | no web view",
                                   "[notify] send failed: no notification service available",
                                   "[settings] open failed: the window process ended before it showed its window",
                                   "[notify] show: ⚠ 设置窗口打开失败 | the window process ended before it showed its window",
                                   "[notify] send failed: no notification service available", "[tray] user quit",
                                   "[runflag] cleared (user quit → bridge will not respawn)", "[tray] user quit"));
}
