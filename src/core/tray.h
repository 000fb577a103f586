// The tray icon: its images, menu and status line, the refresh task that keeps it current, and the
// menu actions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"
#include "platform/process.h"
#include "platform/shell.h"

inline constexpr const char* kMainTrayId = "main";
inline constexpr const char* kSettingsLabel = "settings";

// The ids of the tray menu's items, as build_tray_menu gives them and handle_menu_event takes them.
namespace tray_menu {
inline constexpr char kStatus[] = "status";
inline constexpr char kSvcUpdate[] = "svc-update";
inline constexpr char kSettings[] = "settings";
inline constexpr char kQuit[] = "quit";
}  // namespace tray_menu

// The colour image as given, and the BT.601 grey copy: r = g = b = (299 R + 587 G + 114 B) / 1000,
// truncated; alpha kept.
struct TrayImages {
  platform::RgbaImage colour;
  platform::RgbaImage grey;
};
platform::RgbaImage make_grey_image(const platform::RgbaImage& colour);
// Fatal error "default window icon (bundle.icon 需含 png)" when there is no icon.
TrayImages make_tray_images(const std::optional<platform::RgbaImage>& icon);

// "（未登录）" without a snapshot; "（{nickname}）" when it is an object whose nickname is a text with a
// non-whitespace character; "（已登录）" for any other snapshot.
std::string format_login_part(const std::optional<nlohmann::json>& snapshot);

// "插件离线 · 等浏览器打开{login}" without a browser; else "插件待命 · {Browser}{login}" when online,
// "插件离线 · {Browser}{login}" when not.
std::string format_status_line(AppState& state);


// status (disabled), svc-update (while an update is pending), settings (where the shell hosts
// windows), quit.
platform::Menu build_tray_menu(platform::Shell& shell, AppState& state);


// One refresh tick at a time: posts a menu rebuild when the change key differs from the last one
// posted, an icon swap when online differs from the last one posted (false at start: the tray
// starts grey).
class TrayRefresher {
 public:
  TrayRefresher(platform::Shell& shell, AppStateHandle state, TrayImages images);
  void tick();

 private:
  platform::Shell& shell_;
  AppStateHandle state_;
  TrayImages images_;
  std::string last_key_;
  bool last_online_ = false;
};

inline constexpr int kTrayRefreshPeriodMs = 5000;

// Starts the refresh task on `executor`: a tick at once, then every 5 s from the previous deadline.
void run_tray_refresh(asio::any_io_executor executor, platform::Shell& shell, AppStateHandle state,
                      TrayImages images);

// Menu actions, on the main thread: quit, svc-update (the pending update's https link, through
// `opener`), settings; any other id does nothing.
void handle_menu_event(platform::Shell& shell, const AppStateHandle& state, platform::UrlOpener& opener,
                       const std::string& item_id);

