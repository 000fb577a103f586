// Presence and the browser registry over AppState: touch_browser, record_browser, is_plugin_online and
// list_online_browsers.
#include "core/state.h"

#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "core/log.h"

namespace {

// Browsers seen at or after this time count as online; never wraps below 0.
uint64_t online_cutoff() {
  // With kOnlineWindowMs at 30,000, a clock reading of 100,000 gives a cutoff of 70,000, while a
  // reading of 10,000 gives 0, so every recorded browser counts as online.
  const uint64_t now = get_now_ms();
  return now >= kOnlineWindowMs ? now - kOnlineWindowMs : 0;
}

// The entry of a non-empty map seen least recently, by `time` of an entry.
template <class Map, class Time>
typename Map::iterator oldest(Map& map, Time time) {
  // Callers call this only when the map holds kMaxBrowsers entries, so it is never empty and the
  // iterator it returns can be erased.
  return std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) { return time(a) < time(b); });
}

}  // namespace

// A name already present only gets its time refreshed. Eviction runs only when a new name arrives,
// so presence never holds more than kMaxBrowsers entries.
void touch_browser(AppState& state, std::string_view browser) {
  const uint64_t now = get_now_ms();
  std::string name = cut_text(browser, kMaxRecordText);
  bool dropped = false;
  state.presence.with([&](auto& presence) {
    auto it = presence.find(name);
    if (it != presence.end()) {
      it->second = now;
      return;
    }
    if (presence.size() >= kMaxBrowsers) {
      presence.erase(oldest(presence, [](const auto& entry) { return entry.second; }));
      dropped = true;
    }
    presence.emplace(std::move(name), now);
  });
  // exchange returns the previous flag, so only the first drop writes the line. The write happens
  // after the lock is released, so logging never holds presence.
  if (dropped && !state.presence_capped.exchange(true))
    write_log("registry", "presence over " + std::to_string(kMaxBrowsers) + " browsers → the oldest are dropped");
}

void record_browser(AppState& state, BrowserInfo info) {
  bool dropped = false;
  state.registry.with([&](auto& registry) {
    // An existing entry is replaced whole, including the last_seen_ms carried in info, which is
    // what oldest later compares.
    auto it = registry.find(info.browser);
    if (it != registry.end()) {
      it->second = std::move(info);
      return;
    }
    if (registry.size() >= kMaxBrowsers) {
      auto gone = oldest(registry, [](const auto& entry) { return entry.second.last_seen_ms; });
      // ext_notified is taken while registry is held, the same nesting as check_extension_versions
      // uses. Forgetting the evicted name means it is told about the latest version again if it
      // returns.
      state.ext_notified.with([&](auto& notified) { notified.erase(gone->first); });
      registry.erase(gone);
      dropped = true;
    }
    // The key is copied out first so that it does not depend on info, which is moved into the
    // entry.
    std::string key = info.browser;
    registry.emplace(std::move(key), std::move(info));
  });
  if (dropped && !state.registry_capped.exchange(true))
    write_log("registry", "registry over " + std::to_string(kMaxBrowsers) + " browsers → the oldest are dropped");
}

// Any entry inside the window is enough, whichever browser it belongs to. An empty presence gives
// false.
bool is_plugin_online(AppState& state) {
  const uint64_t cutoff = online_cutoff();
  return state.presence.with([&](auto& presence) {
    for (const auto& [name, seen] : presence) {
      if (seen >= cutoff) return true;
    }
    return false;
  });
}

// The names come in the unordered_map's order, which is unspecified. format_status_line shows the
// first of them.
std::vector<std::string> list_online_browsers(AppState& state) {
  const uint64_t cutoff = online_cutoff();
  return state.presence.with([&](auto& presence) {
    std::vector<std::string> names;
    for (const auto& [name, seen] : presence) {
      if (seen >= cutoff) names.push_back(name);
    }
    return names;
  });
}
