// The task kinds the service itself dispatches and reacts to, with the id suffix of each.
#pragma once

#include <string_view>

// The extension's link self-test; its done report is shown at once, past the notice throttle.
inline constexpr std::string_view kSelfTestKind = "test.ping";
inline constexpr std::string_view kSelfTestIdSuffix = "selftest";

// The version checks: their done notes go to the checks, their failures only to the log.
inline constexpr std::string_view kExtensionVersionCheckKind = "version.check";
inline constexpr std::string_view kExtensionVersionCheckIdSuffix = "versioncheck";
inline constexpr std::string_view kServiceVersionCheckKind = "svc.version.check";
inline constexpr std::string_view kServiceVersionCheckIdSuffix = "svcversioncheck";

inline bool is_version_check_kind(std::string_view kind) {
  return kind == kExtensionVersionCheckKind || kind == kServiceVersionCheckKind;
}
