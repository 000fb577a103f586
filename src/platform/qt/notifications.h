// Notifications over the D-Bus session bus (org.freedesktop.Notifications).
#pragma once

#include <memory>

#include "platform/toast_sink.h"

namespace platform {
std::shared_ptr<ToastSink> make_dbus_toast_sink();
}
