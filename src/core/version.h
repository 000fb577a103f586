// Version texts and the version checks the service runs through the extension: the extension
// tells it, in the notes of done task reports, the newest extension and service versions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/runtime.h"
#include "core/state.h"

// Three unsigned numbers compared as a tuple; "1.2" is (1, 2, 0).
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The text trimmed of white space, then two or three parts separated by "."; each part one or more
// ASCII digits below 2^64, after at most one leading "+". Anything else is unreadable.
std::optional<Version> parse_version(std::string_view text);

// The text without all of its leading lower-case "v" characters ("V" is kept).
std::string strip_leading_v(std::string_view text);

// The latest text of an extension note: the trimmed note after "latest=" with its leading "v"s
// removed, or the empty text when the note does not begin with "latest=".
std::string read_latest_note(std::string_view note);

// A service note: "|"-separated parts, each trimmed; "svc.latest=" gives the version (the rest
// trimmed, leading "v"s removed), "url=" the link (the rest trimmed); other parts are ignored and a
// later part wins over an earlier one with the same key. Both are empty when not given.
struct ServiceNote {
  std::string version;
  std::string url;
};
ServiceNote read_service_note(std::string_view note);

// For a done "version.check" report: tells the user once per browser and latest version text
// that the browser's extension is older ("update available: ..." and a warning toast at once).
// Holds the registry lock and then ext_notified's, the only place that holds two state locks.
void check_extension_versions(AppState& state, const std::string& note);

// For a done "svc.version.check" report: records a newer service version with its download link in
// svc_update (a warning toast at once when it is a new version text) and the outcome of every
// readable note in svc_check. An equal version text keeps the link first received for it.
void check_service_version(AppState& state, const std::string& note);

inline constexpr uint64_t kVersionFirstWaitMs = 90'000;
inline constexpr uint64_t kVersionOfflineWaitMs = 90'000;
inline constexpr uint64_t kVersionRoundWaitMs = 21'600'000;  // 6 hours

// One look of the periodic checks: while a browser is online, dispatches "version.check" and then
// "svc.version.check" to the extension (logging each outcome) and returns the 6-hour wait;
// otherwise dispatches nothing and returns the 90-second wait.
uint64_t run_version_round(AppState& state);

// The periodic checks: wait 90 s, then a round and the wait it returns, for ever. Each wait starts
// when the previous round has ended (no fixed-rate timer).
asio::awaitable<void> version_check_loop(AppStateHandle state, TaskSleep sleep);

// Starts the periodic checks on `executor` with real timers; the task never ends.
void run_version_checks(asio::any_io_executor executor, AppStateHandle state);
