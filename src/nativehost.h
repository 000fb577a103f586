// Native-messaging registration: the host manifest and the two browser keys that let Chrome and
// Edge start this executable as the host "com.ombrix.service", checked and repaired at each start;
// and the extension-id probe that fills a new manifest's allowed origins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Registry;
}

inline constexpr const char* kNativeHostName = "com.ombrix.service";
inline constexpr const char* kChromeHostKey = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.ombrix.service";
inline constexpr const char* kEdgeHostKey = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.ombrix.service";

// A path as display text: parts that are not valid UTF-8 become U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

// {base}/ombrix/native-host/com.ombrix.service.json; an empty base gives that relative path.
std::filesystem::path native_host_manifest_path(const std::filesystem::path& base);

// The manifest as written: one compact JSON object with the keys allowed_origins, description,
// name, path and type in that order, no final line feed.
std::string host_manifest_text(const std::vector<std::string>& allowed_origins, const std::string& exe_path);

// Checks the manifest and both keys and rewrites all three when anything is missing or stale
// (logged under `nativehost`); a manifest that cannot be written leaves the keys alone. Blocks on
// files and the registry; never fails. The first form uses the current user's registry, the
// running executable, the local app-data folder (empty when there is none) and the browsers'
// profile roots.
void repair_native_host();
void repair_native_host(platform::Registry& registry, const std::optional<std::filesystem::path>& exe,
                        const std::filesystem::path& manifest_base,
                        const std::vector<std::filesystem::path>& profile_roots);

// "chrome-extension://{id}/" for every distinct id found under /extensions/settings in the
// "Secure Preferences" and "Preferences" files of the "Default" and "Profile *" folders of each
// root, whose `path` (lower-cased) holds "extension" and "pallory" or "ombrix"; in first-found
// order. Each file is read through a copy beside it ("{name}.qx-probe.tmp", always removed).
// Logs its outcome under `nativehost`; anything unreadable only means fewer ids.
std::vector<std::string> probe_extension_origins(const std::vector<std::filesystem::path>& profile_roots);
