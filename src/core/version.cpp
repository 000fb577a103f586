// Version texts, the extension and service version checks, and their periodic dispatch.
#include "core/version.h"

#include <exception>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "core/appcontext.h"
#include "core/envelope.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/plugin_channel.h"
#include "core/task_kinds.h"
#include "core/toast.h"

namespace {

constexpr std::string_view kLatestKey = "latest=";
constexpr std::string_view kSvcLatestKey = "svc.latest=";
constexpr std::string_view kUrlKey = "url=";

// Accepts an optional '+' and then only ASCII digits, so "007" gives 7. "+" alone, "" and "-1" all
// give nullopt.
std::optional<uint64_t> parse_number(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // value × 10 + digit fits in uint64_t exactly when value ≤ (UINT64_MAX − digit) / 10. So
    // 18446744073709551615 is accepted and 18446744073709551616 is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

const Version& own_version() {
  // This dereferences without a check, so kAppVersion has to parse. It is parsed once, on the
  // first call.
  static const Version own = *parse_version(kAppVersion);
  return own;
}

void set_svc_check(AppState& state, std::optional<SvcUpdate> found) {
  const uint64_t now = get_now_ms();
  state.svc_check.with([&](SvcCheck& check) { check = SvcCheck{now, std::move(found)}; });
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = trim_unicode_whitespace(text);
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  auto major = parse_number(parts[0]);
  auto minor = parse_number(parts[1]);
  auto patch = parts.size() == 3 ? parse_number(parts[2]) : std::optional<uint64_t>(0);
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

// Strips every leading lowercase v: "vv1.2" gives "1.2" and "vvv" gives "".
std::string strip_leading_v(std::string_view text) {
  const size_t first = text.find_first_not_of('v');
  return std::string(first == std::string_view::npos ? std::string_view() : text.substr(first));
}

// "latest=v1.4.0" gives "1.4.0". A note not starting with the key gives "", which parse_version
// then rejects.
std::string read_latest_note(std::string_view note) {
  note = trim_unicode_whitespace(note);
  if (!note.starts_with(kLatestKey)) return {};
  return strip_leading_v(note.substr(kLatestKey.size()));
}

// Splits on '|' and trims each part, so " svc.latest= v2.0 | url=…" still yields "2.0". Parts with
// other keys are ignored, and a key given twice keeps its later value.
ServiceNote read_service_note(std::string_view note) {
  ServiceNote out;
  for (;;) {
    const size_t bar = note.find('|');
    const std::string_view part = trim_unicode_whitespace(note.substr(0, bar));
    if (part.starts_with(kSvcLatestKey))
      out.version = strip_leading_v(trim_unicode_whitespace(part.substr(kSvcLatestKey.size())));
    else if (part.starts_with(kUrlKey))
      out.url = std::string(trim_unicode_whitespace(part.substr(kUrlKey.size())));
    if (bar == std::string_view::npos) break;
    note.remove_prefix(bar + 1);
  }
  return out;
}

void check_extension_versions(AppState& state, const std::string& note) {
  std::string latest = read_latest_note(note);
  const std::optional<Version> latest_version = parse_version(latest);
  if (!latest_version) {
    write_log("version", "unparsable latest note: " + note);
    return;
  }
  // Kept for every browser told, and told in one toast for all of them: cut as a record's texts.
  if (latest.size() > kMaxRecordText) latest = cut_text(latest, kMaxRecordText);

  // (browser name, extension version as reported) of each browser to tell.
  std::vector<std::pair<std::string, std::string>> told;
  state.registry.with([&](const std::unordered_map<std::string, BrowserInfo>& registry) {
    state.ext_notified.with([&](std::unordered_map<std::string, std::string>& notified) {
      for (const auto& entry : registry) {
        const BrowserInfo& info = entry.second;
        const std::optional<Version> current = parse_version(info.extension_version);
        // Only a reported version that parses and is strictly below latest is considered. Versions
        // that do not parse are skipped without a log line.
        if (!current || !(*current < *latest_version)) continue;
        auto it = notified.find(info.browser);
        // The record compares texts, so a browser told about "1.4" is told again for "1.4.0". Any
        // new latest text tells every outdated browser again.
        if (it != notified.end() && it->second == latest) continue;
        notified.insert_or_assign(info.browser, latest);
        told.emplace_back(info.browser, info.extension_version);
      }
    });
  });
  if (told.empty()) return;

  std::string lines;
  for (const auto& [browser, version] : told) {
    if (!lines.empty()) lines += "；";
    // A registry entry "chrome" at 1.2.0 with latest 1.4.0 gives "Chrome：v1.2.0 → v1.4.0".
    lines += capitalize_first(browser) + "：v" + version + " → v" + latest;
  }
  const std::string body = lines + "。请到浏览器扩展管理页更新";
  write_log("version", "update available: " + body);
  show_warning("Zelvo插件有新版本", body);
}

void check_service_version(AppState& state, const std::string& note) {
  ServiceNote found = read_service_note(note);
  const std::optional<Version> version = parse_version(found.version);
  if (!version) {
    write_log("version", "unparsable svc latest note: " + note);
    return;
  }
  // svc_check is set to nothing found, while svc_update is left as it is.
  if (!(*version > own_version()) || found.url.empty()) {
    // An update found earlier stays offered.
    set_svc_check(state, std::nullopt);
    return;
  }

  // The held offer is matched by version text, not by value.
  auto held = state.svc_update.with([](const std::optional<SvcUpdate>& slot) { return slot; });
  if (held && held->version == found.version) {
    // Already offered: the link first received for this version text stays.
    set_svc_check(state, std::move(held));
    return;
  }
  SvcUpdate update{std::move(found.version), std::move(found.url)};
  // A newer version text replaces the held offer and warns once. Later notes with the same text
  // take the early return above and give no further warning.
  state.svc_update.with([&](std::optional<SvcUpdate>& slot) { slot = update; });
  set_svc_check(state, update);
  write_log("version", "svc update available: v" + update.version);
  show_warning(std::string(kProductName) + " 有新版本",
                     std::string("当前 v") + kAppVersion + " → 最新 v" + update.version +
                         "。点托盘菜单「下载新版」获取安装器，双击覆盖安装即可（设置与数据保留）");
}

uint64_t run_version_round(AppState& state) {
  // While no browser is online, nothing is dispatched and the next round waits
  // kVersionOfflineWaitMs.
  if (!is_plugin_online(state)) return kVersionOfflineWaitMs;
  static constexpr std::pair<std::string_view, std::string_view> kChecks[] = {
      {kExtensionVersionCheckKind, kExtensionVersionCheckIdSuffix},
      {kServiceVersionCheckKind, kServiceVersionCheckIdSuffix}};
  // Each check is dispatched on its own, so a failed send of one does not stop the other.
  for (const auto& [check_kind, id_suffix] : kChecks) {
    const std::string kind(check_kind);
    if (auto error = send_to_plugin(state, make_task_dispatch(kind, id_suffix, nlohmann::json::object())))
      write_log("version", "dispatch failed: " + *error);
    else
      write_log("version", "dispatched " + kind);
  }
  return kVersionRoundWaitMs;
}

asio::awaitable<void> version_check_loop(AppStateHandle state, TaskSleep sleep) {
  co_await sleep(kVersionFirstWaitMs);
  // After the first wait, each round's return value is the sleep before the next round.
  for (;;) co_await sleep(run_version_round(*state));
}

void run_version_checks(asio::any_io_executor executor, AppStateHandle state) {
  // The loop never returns, so this handler sees only an escaping exception, which it passes to
  // log_panic.
  asio::co_spawn(executor, version_check_loop(std::move(state), sleep_on_timer), [](std::exception_ptr error) {
    if (error) log_panic(error);
  });
}
