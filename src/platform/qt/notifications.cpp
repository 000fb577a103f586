#include "platform/qt/notifications.h"
namespace platform {
std::shared_ptr<ToastSink> make_dbus_toast_sink() { return nullptr; }
}
