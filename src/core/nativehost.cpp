// Native-messaging registration repair and the extension-id probe.
#include "core/nativehost.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "core/appcontext.h"
#include "core/log.h"
#include "platform/browsers.h"
#include "platform/registrations.h"
#include "platform/system.h"

namespace fs = std::filesystem;

// An origin the browsers accept in allowed_origins: "chrome-extension://" and an extension id (32
// letters a to p), then "/".
static bool is_extension_origin(std::string_view origin) {
  constexpr std::string_view prefix = "chrome-extension://";
  if (origin.size() != prefix.size() + 33 || !origin.starts_with(prefix) || !origin.ends_with('/')) return false;
  return std::all_of(origin.begin() + prefix.size(), origin.end() - 1, [](char c) { return c >= 'a' && c <= 'p'; });
}

namespace {

constexpr const char* kTag = "nativehost";
constexpr const char* kDescription = "Zelvo MCP 本地服务：浏览器插件与本地常驻服务的 Native Messaging 桥";
// A manifest is a few hundred bytes; one far larger is not ours and reads as unreadable.
constexpr uint64_t kMaxManifestBytes = 1024 * 1024;
// Preference files of a long-used profile reach several MiB.
constexpr uint64_t kMaxPreferencesBytes = platform::kMaxReadBytes;

const char* const kPreferenceFiles[] = {"Secure Preferences", "Preferences"};
constexpr std::string_view kProbeCopySuffix = ".qx-probe.tmp";

struct OldManifest {
  bool current = false;
  bool dropped = false;  // an entry of allowed_origins that is no extension origin
  std::vector<std::string> origins;
};

OldManifest check_manifest(const fs::path& manifest, const std::string& exe_text) {
  OldManifest old;
  auto text = platform::read_file(manifest, kMaxManifestBytes);
  if (!text || !is_valid_utf8(*text)) return old;
  auto parsed = json::parse(*text);
  auto* value = std::get_if<nlohmann::json>(&parsed);
  if (!value) {
    write_log(kTag, "manifest 解析失败 → 重建");
    return old;
  }
  if (value->is_object()) {
    auto origins = value->find("allowed_origins");
    if (origins != value->end() && origins->is_array()) {
      // One entry the browser cannot read makes it refuse the whole manifest.
      for (const auto& o : *origins) {
        if (o.is_string() && is_extension_origin(o.get_ref<const std::string&>()))
          old.origins.push_back(o.get<std::string>());
        else
          old.dropped = true;
      }
    }
  }
  const std::string path = json::member<std::string>(*value, "path").value_or("");
  if (platform::same_path_text(path, exe_text)) {
    old.current = true;
  } else {
    write_log(kTag, "manifest path 漂移：" + path + " → " + exe_text + "（自愈重写）");
  }
  return old;
}

// The extension ids of one preference file, read through a copy beside it, added to `ids`.
void collect_ids(const fs::path& file, std::vector<std::string>& ids) {
  // Copies left behind by probes that were cut short (older versions used one fixed name).
  std::error_code ec;
  fs::path fixed_copy = file;
  fixed_copy += kProbeCopySuffix;
  fs::remove(fixed_copy, ec);
  platform::remove_stale_temp_files(file, kProbeCopySuffix);
  const fs::path copy = platform::temp_path_beside(file, kProbeCopySuffix);
  // The browser keeps the file open while it runs: only the copy is read. A FIFO, a folder or a
  // huge file is no copy.
  if (!platform::copy_file_capped(file, copy, kMaxPreferencesBytes)) return;
  std::optional<std::string> text = platform::read_file(copy, kMaxPreferencesBytes);
  fs::remove(copy, ec);
  if (!text || !is_valid_utf8(*text)) return;

  auto parsed = json::parse(*text);
  text.reset();
  auto* doc = std::get_if<nlohmann::json>(&parsed);
  if (!doc || !doc->is_object()) return;
  auto extensions = doc->find("extensions");
  if (extensions == doc->end() || !extensions->is_object()) return;
  auto settings = extensions->find("settings");
  if (settings == extensions->end() || !settings->is_object()) return;
  // Members come in ascending byte order of their names.
  for (const auto& [id, entry] : settings->items()) {
    const std::string lower = to_lower_unicode(json::member<std::string>(entry, "path").value_or(""));
    const bool wanted = lower.find("extension") != std::string::npos &&
                        (lower.find("pallory") != std::string::npos || lower.find("ombrix") != std::string::npos);
    if (wanted && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
}

}  // namespace

std::string path_to_string(const fs::path& path) { return path_utf8(path); }

// {base}/ombrix/native-host/com.ombrix.service.json; an empty base gives that relative path.
static fs::path native_host_manifest_path(const fs::path& base) {
  return base / "ombrix" / "native-host" / (std::string(kNativeHostName) + ".json");
}

std::string host_manifest_text(const std::vector<std::string>& allowed_origins, const std::string& exe_path) {
  nlohmann::json manifest = {
      {"allowed_origins", allowed_origins},
      {"description", kDescription},
      {"name", kNativeHostName},
      {"path", exe_path},
      {"type", "stdio"},
  };
  return json::compact(manifest);
}

std::vector<std::string> probe_extension_origins(const std::vector<fs::path>& profile_roots) {
  std::vector<std::string> ids;
  for (const auto& root : profile_roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = path_to_string(it->path().filename());
      if (name != "Default" && !name.starts_with("Profile ")) continue;
      for (const char* file : kPreferenceFiles) collect_ids(it->path() / file, ids);
    }
  }
  std::vector<std::string> origins;
  if (ids.empty()) {
    write_log(kTag, "未探测到扩展 ID：本轮只修 path+注册表，装好插件后重启服务将自动补全白名单");
    return origins;
  }
  std::string joined;
  for (const auto& id : ids) {
    if (!joined.empty()) joined += ", ";
    joined += id;
    origins.push_back("chrome-extension://" + id + "/");
  }
  write_log(kTag, "探测到扩展 ID " + std::to_string(ids.size()) + " 个：" + joined);
  return origins;
}

void repair_native_host(platform::Registrations& registrations, const std::optional<fs::path>& exe,
                        const fs::path& manifest_base, const std::vector<fs::path>& profile_roots) {
  if (!exe) return;
  const std::string exe_text = path_to_string(*exe);
  const fs::path manifest = native_host_manifest_path(manifest_base);
  const std::string manifest_text = path_to_string(manifest);
  platform::remove_stale_temp_files(manifest);  // left by a writer that was killed

  OldManifest old = check_manifest(manifest, exe_text);
  bool repair = !old.current || old.dropped;
  for (platform::Browser browser : platform::kBrowsers) {
    if (registrations.check_native_host(browser, manifest) == platform::kRegSuccess) continue;
    write_log(kTag, std::string("注册表键缺失：") + platform::native_host_key(browser) + "（自愈补写）");
    repair = true;
  }

  // An empty list is filled in as soon as the extension is installed: a start after that finds it.
  std::vector<std::string> origins = std::move(old.origins);
  if (origins.empty()) {
    origins = probe_extension_origins(profile_roots);
    if (!origins.empty()) repair = true;
  }
  if (!repair) return;

  // A failure shows in the write that follows.
  if (manifest.has_parent_path()) (void)platform::create_private_directories(manifest.parent_path());
  if (auto error = platform::replace_file(manifest, host_manifest_text(origins, exe_text))) {
    write_log(kTag, "manifest 写入失败：" + *error);
    return;
  }
  int written = 0;
  for (platform::Browser browser : platform::kBrowsers)
    if (registrations.write_native_host(browser, manifest) == platform::kRegSuccess) ++written;
  write_log(kTag, "Native Messaging 注册已自愈（manifest 重写 + 注册表 " + std::to_string(written) + "/2）→ " +
                      manifest_text);
}

void repair_native_host() {
  auto registrations = platform::current_user_registrations(program_identity());
  repair_native_host(*registrations, platform::current_exe_path(),
                     platform::local_app_data_dir().value_or(fs::path()), platform::browser_profile_roots());
}
