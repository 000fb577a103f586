// The notification thread of a toast sink: toasts wait in a bounded queue and are sent one at a
// time by one thread of their own, so no caller ever waits for the desktop. Used by the D-Bus sink
// (qt/notifications.cpp) and the WinRT sink (win32/toasts.cpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell_backend.h"
#include "platform/toast_sink.h"

namespace platform {

// Sends one toast; nullopt when it was shown, else the error text. Runs on the thread.
using SendToast =
    std::function<std::optional<std::string>(const std::string& app_id, const std::string& heading,
                                             const std::string& body)>;
// Runs once on the thread, before its first toast, and gives what sends each toast: what it holds
// (a connection, an initialised runtime) belongs to that thread.
using OpenToasts = std::function<SendToast()>;

class ToastThread {
 public:
  ToastThread(std::string thread_name, size_t capacity, OpenToasts open);
  ToastThread(const ToastThread&) = delete;
  ToastThread& operator=(const ToastThread&) = delete;

  // Queues one toast. `done` gets the outcome on the thread, or at once, before `push` returns,
  // when `capacity` toasts are waiting already ("too many notifications waiting to be sent") or
  // the thread could not be started; a `done` that throws is handed to `report_panic`. Any thread.
  void push(std::string app_id, std::string heading, std::string body, ToastSink::Done done,
            PanicHandler report_panic);
  // A sink whose every toast is pushed here with `report_panic`.
  std::shared_ptr<ToastSink> sink(PanicHandler report_panic);
  // Starts the thread; later calls do nothing. Toasts queued before wait for it. The thread runs
  // until the process ends: the object must outlive it (never destroy it).
  void start();

 private:
  struct Toast {
    std::string app_id, heading, body;
    ToastSink::Done done;
    PanicHandler report_panic;
  };
  static void finish(Toast& toast, std::optional<std::string> error) noexcept;
  void run();

  const std::string thread_name_;
  const size_t capacity_;
  OpenToasts open_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Toast> queue_;
  bool started_ = false;
  std::string thread_error_;
};

}  // namespace platform
