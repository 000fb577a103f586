// Toasts: the installed sink, the heading by level, the log lines, and the toast identity.
#include "toast.h"

#include <mutex>

#include "appcontext.h"
#include "log.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/toast_sink.h"
#include "text.h"

namespace platform {
namespace {
// Guards installed_sink across threads. toast_sink returns a shared_ptr copy, so a sink replaced
// meanwhile stays alive for a show already under way.
std::mutex sink_mutex;
std::shared_ptr<ToastSink> installed_sink;
}  // namespace

void set_toast_sink(std::shared_ptr<ToastSink> sink) {
  std::lock_guard lock(sink_mutex);
  installed_sink = std::move(sink);
}

std::shared_ptr<ToastSink> toast_sink() {
  std::lock_guard lock(sink_mutex);
  return installed_sink;
}
}  // namespace platform

std::string toast_heading(const std::string& level, const std::string& title) {
  if (level == "success") return "✓ " + title;
  if (level == "warn") return "⚠ " + title;
  return title;
}

// The "show" line is logged before the attempt, so every toast reaches the log even when no sink
// is installed. With no sink, the error is a fixed text and the result is false.
bool show_toast(std::string level, std::string title, std::string body) {
  std::string heading = toast_heading(level, title);
  write_log("notify", "show: " + heading + " | " + body);
  auto sink = platform::toast_sink();
  std::optional<std::string> error =
      sink ? sink->show(kToastAppId, heading, body) : std::optional<std::string>("no notification service available");
  if (error) {
    write_log("notify", "send failed: " + *error);
    return false;
  }
  return true;
}

bool show_warning(std::string title, std::string body) {
  return show_toast("warn", std::move(title), std::move(body));
}

std::string icon_uri_from_path(std::string_view path_text) {
  std::string text = replace_invalid_utf8(path_text);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.starts_with("//")) return "file:////" + text.substr(2);
  if (text.starts_with("/")) return "file://" + text;
  return "file:///" + text;
}

// The NUL unit is pushed explicitly, so the result's size counts it.
std::u16string encode_wide(std::string_view text) {
  std::u16string out = to_utf16(text);
  out.push_back(u'\0');
  return out;
}

bool set_reg_string(platform::Registry& registry, std::string_view key, std::string_view name,
                    std::string_view text) {
  return registry.set_string(key, name, text) == platform::kRegSuccess;
}

// A failed key creation logs its status and writes no value. IconUri is tried only with a known
// path, and its outcome ("ok" or "skip") shows only in the success line. A failed DisplayName logs
// its own line instead.
void register_toast_identity(platform::Registry& registry, const std::optional<std::filesystem::path>& exe) {
  long status = registry.create_key(kToastIdentityKey);
  if (status != platform::kRegSuccess) {
    write_log("notify", "AUMID register failed (code " + std::to_string(status) + "：toast 可能不显示)");
    return;
  }
  bool name_ok = set_reg_string(registry, kToastIdentityKey, "DisplayName", kProductName);
  const char* icon = "skip";
  if (exe) {
    std::string uri = icon_uri_from_path(path_utf8(*exe));
    if (set_reg_string(registry, kToastIdentityKey, "IconUri", uri)) icon = "ok";
  }
  if (name_ok)
    write_log("notify", std::string("AUMID registered: ") + kToastAppId + " (icon " + icon + ")");
  else
    write_log("notify", "AUMID set DisplayName failed（来源行将显示原始 ID）");
}

// Uses the current user's registry and this process's executable path.
void register_toast_identity() {
  auto registry = platform::current_user_registry();
  register_toast_identity(*registry, platform::current_exe_path());
}
