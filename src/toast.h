// Toasts and the toast identity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Registry;
}

inline constexpr const char* kToastAppId = "cn.zelvo.mcp";
inline constexpr const char* kToastIdentityKey = "Software\\Classes\\AppUserModelID\\cn.zelvo.mcp";

// Logs "show: {heading} | {body}" under `notify`, then shows the toast; false when it could not be
// shown (after a "send failed: {}" line).
bool show_toast(std::string level, std::string title, std::string body);
bool show_warning(std::string title, std::string body);

// "✓ {title}" for "success", "⚠ {title}" for "warn", the title itself for any other level.
std::string toast_heading(const std::string& level, const std::string& title);

// Writes DisplayName and IconUri under the toast identity key of the current user's registry.
void register_toast_identity();
// The same with a given registry and executable path (nullopt: the path is unknown).
void register_toast_identity(platform::Registry& registry, const std::optional<std::filesystem::path>& exe);

// The file URI of an executable path, by the Windows rules: backslashes become slashes; a path
// that then begins with "//" (a network share) gives "file:////server/...", any other
// "file:///{}" ("C:/..." gives "file:///C:/..."); a POSIX absolute path "/a/b" gives "file:///a/b".
// Nothing is percent-encoded.
std::string icon_uri_from_path(std::string_view path_text);

// The text as UTF-16 units followed by one NUL unit (the form of a REG_SZ value).
std::u16string encode_wide(std::string_view text);

