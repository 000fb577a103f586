// A toast sink held in memory: it records each toast, answers with a chosen outcome at once or
// when the test says, and can run a step of the test's own as each toast arrives.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/toast_sink.h"

struct ShownToast {
  std::string app_id, heading, body;
  bool operator==(const ShownToast&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const ShownToast& t) {
    return out << "{" << t.app_id << ", " << t.heading << ", " << t.body << "}";
  }
};

class FakeToastSink final : public platform::ToastSink {
 public:
  void send(const std::string& app_id, const std::string& heading, const std::string& body, Done done) override {
    std::optional<std::string> outcome;
    {
      std::lock_guard lock(mutex);
      if (on_show) on_show();  // may throw: nothing is recorded then
      shown.push_back({app_id, heading, body});
      outcome = refuse;
    }
    if (answer_later) later.push_back([done, outcome] { done(outcome); });
    else done(outcome);
  }

  // The toasts recorded since the last call.
  std::vector<ShownToast> take() {
    std::lock_guard lock(mutex);
    return std::exchange(shown, {});
  }

  std::mutex mutex;
  std::vector<ShownToast> shown;
  std::optional<std::string> refuse;  // the outcome every toast gets; nullopt: shown
  bool answer_later = false;          // outcomes wait in `later` until the test gives them
  std::vector<std::function<void()>> later;
  std::function<void()> on_show;      // runs under the sink's lock, before the toast is recorded
};
