// Toasts: the installed sink, the heading by level, the log lines, and the toast identity.
#include "core/toast.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "core/appcontext.h"
#include "core/log.h"
#include "platform/registrations.h"
#include "platform/system.h"

namespace {
// toast_sink copies the shared_ptr under the lock, so a sink replaced by set_toast_sink stays
// alive for any send already handed to it.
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

std::string toast_heading(std::string_view level, std::string_view title) {
  if (level == "success") return "✓ " + std::string(title);
  if (level == "warn") return "⚠ " + std::string(title);
  return std::string(title);
}

namespace {

// A text up to kMaxToastText + 40 bytes is taken as already cut and passes whole. This keeps a cut
// text, mark included, from being cut a second time.
constexpr std::size_t kCutMarkRoom = 40;  // "…[{n} bytes cut]"
std::mutex waiting_mutex;
std::size_t waiting_bytes = 0;  // under waiting_mutex: the toasts whose outcome is not known yet

// One toast's share of waiting_bytes, given back when its outcome is known, or when the sink lets
// go of it without one.
class WaitingToast {
 public:
  explicit WaitingToast(std::size_t bytes) : bytes_(bytes) {}
  ~WaitingToast() { release(); }
  WaitingToast(const WaitingToast&) = delete;
  WaitingToast& operator=(const WaitingToast&) = delete;

  // A share when the toasts waiting leave room for `bytes` (or none are waiting), else nullptr.
  static std::shared_ptr<WaitingToast> take(std::size_t bytes) {
    std::lock_guard lock(waiting_mutex);
    // A share is refused only when something is already waiting. With 3 MiB waiting, 2 MiB asked
    // gives nullptr because the limit is 4 MiB, but 5 MiB asked with nothing waiting is let
    // through.
    if (waiting_bytes != 0 && waiting_bytes + bytes > kMaxToastQueueBytes) return nullptr;
    waiting_bytes += bytes;
    return std::make_shared<WaitingToast>(bytes);
  }
  void release() {
    // exchange makes release happen once. The outcome calls it when the result is known, and the
    // destructor calls it again when the last shared_ptr goes, for example when the sink drops the
    // outcome unrun.
    if (released_.exchange(true)) return;
    std::lock_guard lock(waiting_mutex);
    waiting_bytes -= bytes_;
  }

 private:
  const std::size_t bytes_;
  std::atomic<bool> released_{false};
};

}  // namespace

void show_toast(std::string_view level, std::string_view title_text, std::string_view body_text, ToastShown shown,
                std::size_t held) {
  // A text cut so already (with its mark) passes as it is.
  auto cut = [](std::string_view text) {
    // A 4,100-byte body passes whole because it is at most 4,136 bytes. A 5,000-byte body is cut
    // to 4,096 bytes plus its mark.
    return text.size() <= kMaxToastText + kCutMarkRoom ? std::string(text) : cut_text(text, kMaxToastText);
  };
  // The title is cut before the level's prefix is added, so the heading can be a few bytes longer
  // than the cut title.
  const std::string heading = toast_heading(level, cut(title_text));
  const std::string body = cut(body_text);
  write_log("notify", "show: " + heading + " | " + body);
  // The share counts the heading, the body and `held`. The outcome lambda holds the shared_ptr, so
  // the bytes stay counted until the outcome runs or is destroyed.
  auto waiting = WaitingToast::take(heading.size() + body.size() + held);
  auto outcome = [shown = std::move(shown), waiting](std::optional<std::string> error) {
    if (waiting) waiting->release();
    if (error) write_log("notify", "send failed: " + *error);
    if (shown) shown(!error);
  };
  // Both failure paths run the outcome on the calling thread before show_toast returns, so `shown`
  // can run before the caller continues.
  if (!waiting)
    outcome("too many notifications waiting to be sent");
  else if (auto sink = toast_sink())
    sink->send(kToastAppId, heading, body, std::move(outcome));
  else
    outcome("no notification service available");
}

void show_warning(std::string title, std::string body) {
  show_toast("warn", title, body);
}

std::string icon_uri_from_path(std::string_view path_text) {
  std::string text = replace_invalid_utf8(path_text);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.starts_with("//")) return "file:////" + text.substr(2);
  if (text.starts_with("/")) return "file://" + text;
  return "file:///" + text;
}

// The NUL is pushed into the string itself, so size() counts it.
std::u16string encode_wide(std::string_view text) {
  std::u16string out = to_utf16(text);
  out.push_back(u'\0');
  return out;
}

// A failed key write logs one line with its code and stops there. The icon and DisplayName results
// are reported only once the key was written. Without an executable path, no URI is passed.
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
