// Toasts of the Win32 backend: the tray icon's notification balloon, titled with the heading.
#include "platform/win32/toasts.h"

#include <shellapi.h>

#include <exception>
#include <mutex>

#include "platform/system.h"
#include "platform/win32/wide.h"

namespace platform::win32 {
namespace {

struct BalloonTarget {
  std::mutex mutex;
  HWND window = nullptr;
  UINT uid = 0;
};
BalloonTarget& balloon_target() {
  static BalloonTarget target;
  return target;
}

// Handing the balloon to the shell is one local call; its outcome is known when it returns.
class BalloonSink final : public ToastSink {
 public:
  explicit BalloonSink(PanicHandler report_panic) : report_panic_(std::move(report_panic)) {}

  void send(const std::string&, const std::string& heading, const std::string& body, Done done) override {
    auto outcome = show(heading, body);
    try {
      if (done) done(std::move(outcome));
    } catch (...) {
      if (report_panic_) report_panic_(std::current_exception());
    }
  }

 private:
  static std::optional<std::string> show(const std::string& heading, const std::string& body) {
    std::lock_guard lock(balloon_target().mutex);
    if (!balloon_target().window) return std::string("no tray icon to show the notification on");
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = balloon_target().window;
    data.uID = balloon_target().uid;
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    copy_text(data.szInfoTitle, heading);
    copy_text(data.szInfo, body);
    if (!Shell_NotifyIconW(NIM_MODIFY, &data))
      return "Shell_NotifyIconW failed: " + os_error_text(static_cast<int>(GetLastError()));
    return std::nullopt;
  }

  PanicHandler report_panic_;
};

}  // namespace

std::shared_ptr<ToastSink> make_toast_sink(PanicHandler report_panic) {
  return std::make_shared<BalloonSink>(std::move(report_panic));
}

void set_balloon_icon(HWND window, UINT uid) {
  std::lock_guard lock(balloon_target().mutex);
  balloon_target().window = window;
  balloon_target().uid = uid;
}

}  // namespace platform::win32
