// A link opener that records the links it is asked to open instead of starting a browser.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

class RecordingOpener final : public platform::UrlOpener {
 public:
  bool open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return result;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  bool result = true;

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};
