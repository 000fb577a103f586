// The Win32 backend's toast sink (toasts.cpp), which the shell backend hands out.
#pragma once

#include <windows.h>

#include <memory>

#include "platform/shell_backend.h"
#include "platform/toast_sink.h"

namespace platform::win32 {

// The sink of the resident service: toasts as the balloon of the tray icon named by
// set_balloon_icon; without one every toast fails. An outcome callback that throws is handed to
// `report_panic`. Any thread.
std::shared_ptr<ToastSink> make_toast_sink(PanicHandler report_panic);

// The tray icon balloons go on (the shell's window and the icon's id); a null window: none.
// Any thread.
void set_balloon_icon(HWND window, UINT uid);

}  // namespace platform::win32
