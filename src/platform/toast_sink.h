// Where toasts go: the desktop's notification service. The resident service installs the real
// sink at start; without one every toast fails.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

class ToastSink {
 public:
  virtual ~ToastSink() = default;
  // Shows one notification under the application id; nullopt on success, else the error text.
  virtual std::optional<std::string> show(const std::string& app_id, const std::string& heading,
                                          const std::string& body) = 0;
};

void set_toast_sink(std::shared_ptr<ToastSink> sink);
std::shared_ptr<ToastSink> toast_sink();

}  // namespace platform
