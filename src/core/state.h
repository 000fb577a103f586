// AppState: the resident service's shared state, and presence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "core/board.h"
#include "core/config.h"

class LineQueue;  // a connection's outgoing queue (base/line_queue.h)

struct BrowserInfo {
  std::string browser;
  std::string extension_id;
  std::string extension_version;
  std::string build_stamp;
  uint64_t last_seen_ms = 0;
};

struct SvcUpdate {
  std::string version;  // no leading "v"
  std::string url;
};

struct SvcCheck {
  uint64_t checked_ms = 0;
  std::optional<SvcUpdate> found;
};

inline constexpr uint64_t kOnlineWindowMs = 30'000;
// The most browsers the registry and presence keep each (far above any real use: with every text at
// its cut, about 10 MiB): past it, the one seen least recently goes.
inline constexpr std::size_t kMaxBrowsers = 256;

// The notice throttle's record of one level: when a notice of it was last shown, and how many
// have been held back since.
struct NoticeThrottleEntry {
  uint64_t last_shown_ms = 0;
  uint32_t suppressed = 0;
};

struct AppState {
  explicit AppState(TaskBoard restored) : board(std::move(restored)) {}

  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Guarded<std::unordered_map<std::string, BrowserInfo>> registry;
  Guarded<std::unordered_map<std::string, uint64_t>> presence;
  Guarded<std::optional<nlohmann::json>> auth_snapshot;
  Guarded<std::shared_ptr<LineQueue>> plugin_tx;
  Guarded<TaskBoard> board;
  Guarded<std::unordered_map<std::string, std::string>> ext_notified;
  ConfigCache config;  // config.json as last read, for the tray's status line
  Guarded<std::optional<SvcUpdate>> svc_update;
  Guarded<SvcCheck> svc_check;
  Guarded<std::unordered_map<std::string, NoticeThrottleEntry>> notice_throttle;  // by level
  // The registry and presence reached their cap once (their lines are written).
  std::atomic<bool> registry_capped{false};
  std::atomic<bool> presence_capped{false};
};

using AppStateHandle = std::shared_ptr<AppState>;

// Records that the browser was seen now, under its name cut as the board's texts are
// (kMaxRecordText). A new name past kMaxBrowsers drops the name seen least recently; the first
// such drop writes "presence over {n} browsers → the oldest are dropped".
void touch_browser(AppState& state, std::string_view browser);
// Puts what a browser's hello.hello said in the registry, replacing the entry of its name. The
// caller cuts the texts (kMaxRecordText). A new name past kMaxBrowsers drops the entry whose hello
// is oldest, with its announced extension version (AppState.ext_notified); the first such drop
// writes "registry over {n} browsers → the oldest are dropped".
void record_browser(AppState& state, BrowserInfo info);
bool is_plugin_online(AppState& state);
std::vector<std::string> list_online_browsers(AppState& state);
