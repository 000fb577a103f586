// The taskbar icons of this process, deleted before it ends (platform/win32/tray_icons.h).
#include "platform/win32/tray_icons.h"

#include <shellapi.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::win32 {
namespace {

struct Shown {
  std::timed_mutex mutex;
  std::vector<std::pair<HWND, UINT>> icons;
};
Shown& shown() {
  static Shown* state = new Shown;  // never destroyed: an exit may come from any thread at any time
  return *state;
}

}  // namespace

void note_tray_icon(HWND window, UINT uid) {
  std::lock_guard lock(shown().mutex);
  shown().icons.emplace_back(window, uid);
}

void forget_tray_icon(HWND window, UINT uid) {
  std::lock_guard lock(shown().mutex);
  std::erase(shown().icons, std::pair{window, uid});
}

void remove_tray_icons() noexcept {
  // The lock is only ever held for a moment; a thread that ends the process while holding it
  // (a fatal error inside the list's own work) must not hang the exit.
  std::unique_lock lock(shown().mutex, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(500))) return;
  for (const auto& [window, uid] : shown().icons) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = uid;
    (void)Shell_NotifyIconW(NIM_DELETE, &data);
  }
  shown().icons.clear();
}

}  // namespace platform::win32
