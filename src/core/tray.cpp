// The tray: its images, status line, menu, refresh task and menu actions.
#include "core/tray.h"

#include <chrono>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/text.h"
#include "core/appcontext.h"
#include "core/config.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/toast.h"

// Bytes are read as R, G, B, A per pixel. Alpha at i + 3 and any trailing bytes short of a whole
// pixel are left alone. Pure red (255, 0, 0) gives 299 × 255 / 1000 = 76.
platform::RgbaImage make_grey_image(const platform::RgbaImage& colour) {
  platform::RgbaImage grey = colour;
  auto& px = grey.pixels;
  for (size_t i = 0; i + 4 <= px.size(); i += 4) {
    const unsigned l = (299u * px[i] + 587u * px[i + 1] + 114u * px[i + 2]) / 1000u;
    px[i] = px[i + 1] = px[i + 2] = static_cast<uint8_t>(l);
  }
  return grey;
}

// Both images are built once here, so the refresher only chooses between them and never recomputes
// the grey one.
TrayImages make_tray_images(const std::optional<platform::RgbaImage>& icon) {
  if (!icon) fatal("default window icon (bundle.icon 需含 png)");
  return TrayImages{*icon, make_grey_image(*icon)};
}

// The nickname is tested after trimming but shown untrimmed. A nickname made only of whitespace
// falls through to the logged-in text.
std::string format_login_part(const std::optional<nlohmann::json>& snapshot) {
  if (!snapshot) return "（未登录）";
  if (auto nick = json::member<std::string>(*snapshot, "nickname"); nick && !trim_unicode_whitespace(*nick).empty())
    return "（" + *nick + "）";
  return "（已登录）";
}

// A configured default browser is named even when it is offline. Otherwise the first online name
// is used, which is unspecified when several browsers are online. The online prefix comes from
// is_plugin_online, which counts any browser, not only the one named.
std::string format_status_line(AppState& state) {
  std::optional<std::string> browser;
  Config config = state.config.current();
  if (config.default_browser && !trim_unicode_whitespace(*config.default_browser).empty()) {
    browser = config.default_browser;
  } else {
    auto online = list_online_browsers(state);
    if (!online.empty()) browser = online.front();
  }
  // The snapshot is copied out so that formatting runs without holding auth_snapshot.
  auto snapshot = state.auth_snapshot.with([](const auto& s) { return s; });
  const std::string login = format_login_part(snapshot);
  if (!browser) return "插件离线 · 等浏览器打开" + login;
  const std::string name = capitalize_first(*browser);
  return (is_plugin_online(state) ? "插件待命 · " : "插件离线 · ") + name + login;
}

// The third field is false only for the status line, the one disabled item.
platform::Menu build_tray_menu(platform::Shell& shell, AppState& state) {
  platform::Menu menu;
  menu.items.push_back({tray_menu::kStatus, format_status_line(state), false});
  state.svc_update.with([&](const std::optional<SvcUpdate>& slot) {
    if (const auto& pending = slot)
      menu.items.push_back({tray_menu::kSvcUpdate, "下载新版 v" + pending->version, true});
  });
  if (shell.hosts_windows()) menu.items.push_back({tray_menu::kSettings, "设置", true});
  menu.items.push_back({tray_menu::kQuit, "退出", true});
  return menu;
}

// Main-thread jobs of the refresh task.
static void rebuild_tray_menu(platform::Shell& shell, const AppStateHandle& state) {
  // The tray can be absent when the posted job runs on the main thread, and then the job does
  // nothing.
  if (!shell.has_tray(kMainTrayId)) return;
  platform::Menu menu = build_tray_menu(shell, *state);
  (void)shell.set_tray_menu(kMainTrayId, menu);
}

static void swap_tray_icon(platform::Shell& shell, const platform::RgbaImage& image) {
  if (!shell.has_tray(kMainTrayId)) return;
  (void)shell.set_tray_image(kMainTrayId, image);
}

TrayRefresher::TrayRefresher(platform::Shell& shell, AppStateHandle state, TrayImages images)
    : shell_(shell), state_(std::move(state)), images_(std::move(images)) {}

// Runs on the refresh task's executor and only reads state. Every change to the shell is posted to
// the main thread. The key joins the status line and the pending version, so the menu is rebuilt
// only when either changes.
void TrayRefresher::tick() {
  const bool online = is_plugin_online(*state_);
  const std::string status = format_status_line(*state_);
  const std::string version = state_->svc_update.with(
      [](const std::optional<SvcUpdate>& slot) { return slot ? slot->version : std::string(); });
  std::string key = status + "|svc=" + version;
  if (key != last_key_) {
    // The lambda copies the shell's address and the state handle. The handle keeps state alive
    // until the job runs, but the shell itself must outlive the posted jobs.
    platform::Shell* shell = &shell_;
    (void)shell_.post([shell, state = state_] { rebuild_tray_menu(*shell, state); });
    last_key_ = std::move(key);
  }
  // last_online_ starts false, so an offline start posts nothing and the first online tick posts
  // the colour image.
  if (online != last_online_) {
    platform::Shell* shell = &shell_;
    (void)shell_.post([shell, image = online ? images_.colour : images_.grey] { swap_tray_icon(*shell, image); });
    last_online_ = online;
  }
}

namespace {

asio::awaitable<void> refresh_loop(platform::Shell& shell, AppStateHandle state, TrayImages images) {
  TrayRefresher refresher(shell, std::move(state), std::move(images));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The deadline starts at now, so the first tick runs before any wait.
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    refresher.tick();
    // Measured from the previous deadline: ticks missed while held up follow at once.
    deadline += std::chrono::milliseconds(kTrayRefreshPeriodMs);
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void run_tray_refresh(asio::any_io_executor executor, platform::Shell& shell, AppStateHandle state,
                      TrayImages images) {
  // The loop ends only by an exception, which reaches this handler and log_panic.
  asio::co_spawn(executor, refresh_loop(shell, std::move(state), std::move(images)),
                 [](std::exception_ptr error) {
                   if (error) log_panic(error);
                 });
}

// Shows the settings window, creating it when it does not exist; returns without waiting for it
// ("window opened" or "open failed: {}" is logged once it is shown or has failed).
static void open_settings_window(platform::Shell& shell) {
  // An existing window is shown and focused rather than created again.
  if (shell.has_window(kSettingsLabel)) {
    (void)shell.show_window(kSettingsLabel);
    (void)shell.focus_window(kSettingsLabel);
    return;
  }
  platform::WindowSpec desc;
  desc.label = kSettingsLabel;
  desc.page = "index.html";
  desc.title = std::string(kProductName) + " · 设置";
  desc.inner_width = 360;
  desc.inner_height = 460;
  desc.resizable = false;
  desc.centered = true;
  // The window's start is awaited by nobody: its outcome comes back as an event.
  auto failed = [](const std::string& error) {
    write_log("settings", "open failed: " + error);
    show_warning("设置窗口打开失败", error);
  };
  auto opened = [failed](std::optional<std::string> error) {
    if (error) failed(*error);
    else write_log("settings", "window opened");
  };
  // An error returned at once and an error reported later both go through `failed`, so each gives
  // the same log line and warning.
  if (auto error = shell.create_window(desc, opened)) failed(*error);
}

void handle_menu_event(platform::Shell& shell, const AppStateHandle& state, platform::UrlOpener& opener,
                       const std::string& item_id) {
  // remove returns false when there is no run flag, and then nothing is logged. Removal errors are
  // ignored, and the exit happens either way.
  if (item_id == tray_menu::kQuit) {
    write_log("tray", "user quit");
    std::error_code ec;
    if (std::filesystem::remove(get_run_flag_path(), ec) && !ec)
      write_log("runflag", "cleared (user quit → bridge will not respawn)");
    shell.exit(0);
  } else if (item_id == tray_menu::kSvcUpdate) {
    // The offer is copied out of svc_update, so the lock is not held while the link is opened.
    auto pending = state->svc_update.with([](const std::optional<SvcUpdate>& slot) { return slot; });
    if (!pending) return;
    // Only an encrypted web link is handed on; the launcher gets it as its one argument.
    if (!pending->url.starts_with("https://")) return;
    write_log("version", "open download url: " + pending->url);
    (void)opener.open(pending->url);
  } else if (item_id == tray_menu::kSettings) {
    open_settings_window(shell);
  }
}
