// Presence over AppState: touch_browser, is_plugin_online and list_online_browsers.
#include "core/state.h"

#include "base/clock.h"

namespace {

// Browsers seen at or after this time count as online; never wraps below 0.
uint64_t online_cutoff() {
  const uint64_t now = get_now_ms();
  return now >= kOnlineWindowMs ? now - kOnlineWindowMs : 0;
}

}  // namespace

void touch_browser(AppState& state, std::string_view browser) {
  const uint64_t now = get_now_ms();
  state.presence.with([&](auto& presence) {
    auto it = presence.find(std::string(browser));
    if (it != presence.end()) {
      it->second = now;
    } else {
      presence.emplace(std::string(browser), now);
    }
  });
}

bool is_plugin_online(AppState& state) {
  const uint64_t cutoff = online_cutoff();
  return state.presence.with([&](auto& presence) {
    for (const auto& [name, seen] : presence) {
      if (seen >= cutoff) return true;
    }
    return false;
  });
}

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
