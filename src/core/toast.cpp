// Toasts: the installed sink, the heading by level, the log lines, and the toast identity.
#include "core/toast.h"

#include <mutex>

#include "base/text.h"
#include "core/appcontext.h"
#include "core/log.h"
#include "platform/registrations.h"
#include "platform/system.h"

namespace {
std::mutex sink_mutex;
std::shared_ptr<platform::ToastSink> installed_sink;

std::shared_ptr<platform::ToastSink> toast_sink() {
  std::lock_guard lock(sink_mutex);
  return installed_sink;
}
}  // namespace

void set_toast_sink(std::shared_ptr<platform::ToastSink> sink) {
  std::lock_guard lock(sink_mutex);
  installed_sink = std::move(sink);
}

std::string toast_heading(const std::string& level, const std::string& title) {
  if (level == "success") return "✓ " + title;
  if (level == "warn") return "⚠ " + title;
  return title;
}

void show_toast(std::string level, std::string title, std::string body, ToastShown shown) {
  std::string heading = toast_heading(level, title);
  write_log("notify", "show: " + heading + " | " + body);
  auto outcome = [shown = std::move(shown)](std::optional<std::string> error) {
    if (error) write_log("notify", "send failed: " + *error);
    if (shown) shown(!error);
  };
  if (auto sink = toast_sink())
    sink->send(kToastAppId, heading, body, std::move(outcome));
  else
    outcome("no notification service available");
}

void show_warning(std::string title, std::string body) {
  show_toast("warn", std::move(title), std::move(body));
}

std::string icon_uri_from_path(std::string_view path_text) {
  std::string text = replace_invalid_utf8(path_text);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.starts_with("//")) return "file:////" + text.substr(2);
  if (text.starts_with("/")) return "file://" + text;
  return "file:///" + text;
}

std::u16string encode_wide(std::string_view text) {
  std::u16string out = to_utf16(text);
  out.push_back(u'\0');
  return out;
}

void register_toast_identity(platform::Registrations& registrations, const std::optional<std::filesystem::path>& exe) {
  std::optional<std::string> uri;
  if (exe) uri = icon_uri_from_path(path_utf8(*exe));
  const platform::ToastIdentityStatus status = registrations.write_toast_identity(kProductName, uri);
  if (status.key != platform::kRegSuccess) {
    write_log("notify", "AUMID register failed (code " + std::to_string(status.key) + "：toast 可能不显示)");
    return;
  }
  const char* icon = status.icon == platform::kRegSuccess ? "ok" : "skip";
  if (status.display_name == platform::kRegSuccess)
    write_log("notify", std::string("AUMID registered: ") + kToastAppId + " (icon " + icon + ")");
  else
    write_log("notify", "AUMID set DisplayName failed（来源行将显示原始 ID）");
}

void register_toast_identity() {
  auto registrations = platform::current_user_registrations(program_identity());
  register_toast_identity(*registrations, platform::current_exe_path());
}
