// Toasts and the toast identity.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registrations.h"
#include "platform/toast_sink.h"

using platform::kToastAppId;
using platform::kToastIdentityKey;

// Copies the title and the body cut to kMaxToastText bytes each (between whole characters, marked
// as cut_text does; a text cut so already passes as it is), logs "show: {heading} | {body}" under
// `notify`, then hands the toast to the sink and returns without waiting for the desktop. `shown`
// (when given) runs once with the outcome, on whatever thread learns it, after a "send failed: {}"
// line when the toast could not be shown; it must not wait for anything. Any thread.
// The toasts whose outcome is not known yet hold at most kMaxToastQueueBytes together (heading,
// body, and `held`: the bytes `shown` keeps until it runs); one that would pass it, unless it
// would be the only one, fails at once with "too many notifications waiting to be sent".
using ToastShown = std::function<void(bool shown)>;
inline constexpr std::size_t kMaxToastText = 4096;
inline constexpr std::size_t kMaxToastQueueBytes = 4u << 20;
void show_toast(std::string_view level, std::string_view title, std::string_view body, ToastShown shown = nullptr,
                std::size_t held = 0);
// The sink toasts go to: the resident service installs the desktop's at start; without one every
// toast fails with "no notification service available". Any thread.
void set_toast_sink(std::shared_ptr<platform::ToastSink> sink);
void show_warning(std::string title, std::string body);

// "✓ {title}" for "success", "⚠ {title}" for "warn", the title itself for any other level.
std::string toast_heading(std::string_view level, std::string_view title);

// Registers the toast identity (DisplayName and IconUri) with the current user's registrations and
// logs the outcome under `notify`.
void register_toast_identity();
// The same with given registrations and executable path (nullopt: the path is unknown).
void register_toast_identity(platform::Registrations& registrations, const std::optional<std::filesystem::path>& exe);

// The file URI of an executable path, by the Windows rules: backslashes become slashes; a path
// that then begins with "//" (a network share) gives "file:////server/...", any other
// "file:///{}" ("C:/..." gives "file:///C:/..."); a POSIX absolute path "/a/b" gives "file:///a/b".
// Nothing is percent-encoded.
std::string icon_uri_from_path(std::string_view path_text);

// The text as UTF-16 units followed by one NUL unit (the form of a REG_SZ value).
std::u16string encode_wide(std::string_view text);

