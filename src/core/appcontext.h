// Application context: the fixed description of the application the desktop shell starts with
// (identity, package information, embedded front-end assets, default window icon, permissions).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registrations.h"
#include "platform/shell.h"

inline constexpr const char* kProductName = "Zelvo MCP";
// The line under the name, on the settings page and in the launchers' descriptions.
inline constexpr const char* kProductSubtitle = "本地常驻服务 · 连接 Agent 客户端与浏览器插件";
inline constexpr const char* kAppVersion = OMBRIX_VERSION;  // project(VERSION) of CMakeLists.txt
inline constexpr const char* kAppIdentifier = "cn.ombrix.service";
inline constexpr const char* kPackageName = "ombrix-service";
inline constexpr const char* kPackageDescription =
    "Ombrix Zelvo本地常驻服务（托盘+MCP 常驻+任务队列+通知+登录态同步+浏览器登记簿）";

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build part, empty when none
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt when the text is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Grants of the shell's built-in functions and of the notification plugin to pages. The program's
// own commands are not subject to it.
struct PermissionSet {
  std::vector<std::string> capabilities;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<std::string> command_scopes;
  std::vector<std::string> global_scopes;
  bool empty() const {
    return capabilities.empty() && allowed_commands.empty() && denied_commands.empty() &&
           command_scopes.empty() && global_scopes.empty();
  }
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;              // "../frontend"
  std::vector<std::string> bundle_icons;  // "icons/icon.png", "icons/icon.ico"
  bool global_script_object = true;       // window.__OMBRIX__ in pages
  PackageInfo package;
  std::span<const platform::EmbeddedAsset> assets;
  std::optional<platform::RgbaImage> default_window_icon;
  PermissionSet permissions;
};

// Decodes a PNG file to RGBA; nullopt when the bytes are not a readable PNG.
using PngDecoder = std::function<std::optional<platform::RgbaImage>(std::span<const uint8_t>)>;

// The standard icon size: 32 where the system reports less than 1.
int standard_icon_size(int reported);

// The entry of `size` × `size` pixels of an .ico file decoded to RGBA. PNG entries go to `png`;
// BMP entries (32 or 24 bits per pixel with the AND mask) are decoded here: when no pixel has a
// non-zero alpha, alpha comes from the mask (255 where the mask bit is 0, else 0). nullopt for
// every fault: truncated or malformed file, no entry of that size, unsupported format.
std::optional<platform::RgbaImage> decode_ico_entry(std::span<const uint8_t> ico, int size,
                                                    const PngDecoder& png);

// The same entry when it is stored as a PNG file (its bytes are then a whole .png file).
std::optional<std::span<const uint8_t>> ico_png_entry(std::span<const uint8_t> ico, int size);

// The embedded data made at build time (generated source).
std::span<const platform::EmbeddedAsset> embedded_assets();
std::span<const uint8_t> embedded_icon_ico();

// The product's name and colour icon (the 32-pixel PNG entry of the embedded icons/icon.ico;
// empty without one), as the desktop's registrations and launchers show them.
platform::ProgramIdentity program_identity();

// The Brotli-decompressed bytes of an embedded asset; nullopt when the key is unknown or the
// stream is broken.
std::optional<std::string> read_embedded_asset(std::span<const platform::EmbeddedAsset> assets,
                                               std::string_view key);

// Builds the context; the default window icon is read from the embedded icons/icon.ico at the
// standard size, PNG entries decoded through `png`.
AppContext build_app_context(const PngDecoder& png);
AppContext get_app_context(const PngDecoder& png);
