// Small pieces shared by the Qt backend's files.
#pragma once

#include <QString>

#include <cstdio>
#include <exception>
#include <string>

#include "fatal.h"
#include "platform/system.h"

namespace platform::qt {

inline QString qstr(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Core code called from the event loop must not throw into Qt: a fatal error there is logged and
// ends the process with code 101, as one on the main thread does.
[[noreturn]] inline void end_after_main_thread_fatal(std::exception_ptr error) noexcept {
  log_panic(error);
  std::fflush(nullptr);
  platform::exit_process(101);
}

}  // namespace platform::qt
