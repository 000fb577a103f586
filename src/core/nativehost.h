// Native-messaging registration: the host manifest and the two browsers' registrations that let
// Chrome and Edge start this executable as the host "com.ombrix.service", checked and repaired at
// each start; and the extension-id probe that fills an empty list of allowed origins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registrations.h"

inline constexpr const char* kNativeHostName = "com.ombrix.service";
using platform::kChromeHostKey;
using platform::kEdgeHostKey;

// A path as display text: parts that are not valid UTF-8 become U+FFFD.
std::string path_to_string(const std::filesystem::path& path);


// The manifest as written: one compact JSON object with the keys allowed_origins, description,
// name, path and type in that order, no final line feed.
std::string host_manifest_text(const std::vector<std::string>& allowed_origins, const std::string& exe_path);


// Checks the manifest and both browsers' registrations and rewrites all three when anything is
// missing or stale (logged under `nativehost`): a manifest that is not current, kept origins that
// are no extension origins (they are dropped), a registration that is missing or names another
// file. When no origins are kept the profiles are probed, and ids found there are a reason to
// rewrite too. A manifest that cannot be written leaves the registrations alone. Blocks on files;
// never fails. The first form uses the current user's registrations, the running executable, the
// local app-data folder (empty when there is none) and the browsers' profile roots.
void repair_native_host();
void repair_native_host(platform::Registrations& registrations, const std::optional<std::filesystem::path>& exe,
                        const std::filesystem::path& manifest_base,
                        const std::vector<std::filesystem::path>& profile_roots);

// "chrome-extension://{id}/" for every distinct id found under /extensions/settings in the
// "Secure Preferences" and "Preferences" files of the "Default" and "Profile *" folders of each
// root, whose `path` (lower-cased) holds "extension" and "pallory" or "ombrix"; in first-found
// order. Each file is read through a copy beside it ("{name}.{pid}.{n}.qx-probe.tmp", always
// removed; copies that a killed probe left are removed first).
// Logs its outcome under `nativehost`; anything unreadable only means fewer ids.
std::vector<std::string> probe_extension_origins(const std::vector<std::filesystem::path>& profile_roots);
