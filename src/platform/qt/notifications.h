// Notifications over the D-Bus session bus (org.freedesktop.Notifications), sent from one
// notification thread of their own.
#pragma once

#include <memory>

#include "platform/shell_backend.h"
#include "platform/toast_sink.h"

namespace platform {

// The sink: toasts wait in a bounded queue for the notification thread, which sends them one at a
// time; a toast that finds the queue full fails at once. An outcome callback that throws is handed
// to `report_panic`. Any thread.
std::shared_ptr<ToastSink> make_dbus_toast_sink(PanicHandler report_panic);

// Starts the notification thread once the application exists; it connects to the session bus at
// once and holds everything a toast needs from then on, so that no toast needs a new descriptor.
// Toasts handed over before wait for it. Main thread; later calls do nothing.
void start_dbus_notifications();

}  // namespace platform
