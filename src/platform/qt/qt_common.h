// Small pieces shared by the Qt backend's files.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/shell.h"
#include "platform/shell_backend.h"
#include "platform/system.h"

namespace platform::qt {

inline QString qstr(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

inline QIcon make_icon(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() < size_t{image.width} * image.height * 4)
    return QIcon();
  QImage img(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
             static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(img.copy()));
}

// Core code called from the event loop must not throw into Qt: a fatal error there is reported to
// the program's panic handler and ends the process with code 101, as one on the main thread does.
[[noreturn]] inline void end_after_main_thread_fatal(const PanicHandler& report_panic,
                                                     std::exception_ptr error) noexcept {
  if (report_panic) report_panic(error);
  std::fflush(nullptr);
  platform::exit_process(101);
}

}  // namespace platform::qt
