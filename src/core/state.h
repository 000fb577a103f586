// AppState: the resident service's shared state, and presence.
#pragma once

#include <chrono>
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
};

using AppStateHandle = std::shared_ptr<AppState>;

void touch_browser(AppState& state, std::string_view browser);
bool is_plugin_online(AppState& state);
std::vector<std::string> list_online_browsers(AppState& state);
