// Where toasts go: the desktop's notification service, as each shell backend makes it. The core
// holds the one installed (core/toast.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class ToastSink {
 public:
  // nullopt when the notification was shown, else the error text.
  using Done = std::function<void(std::optional<std::string> error)>;

  virtual ~ToastSink() = default;
  // Hands one notification over, to be shown under the application id, and returns without
  // waiting for the desktop. `done` runs once with the outcome, on whatever thread knows it (it may
  // run before `send` returns); it must not wait for anything itself.
  virtual void send(const std::string& app_id, const std::string& heading, const std::string& body, Done done) = 0;
};

}  // namespace platform
