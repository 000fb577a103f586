// The Win32 backend's toast sink (toasts.cpp), which the shell backend hands out, and the toast
// XML it shows.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/shell_backend.h"
#include "platform/toast_sink.h"

namespace platform::win32 {

// The sink of the resident service: WinRT toasts through the toast notifier of the application id
// each toast names. Making it gives the process the explicit application user model id
// kToastAppId and starts the notification thread, which initialises the Windows Runtime for itself
// and shows the toasts one at a time from a bounded queue: `send` never waits for the desktop, and
// a toast that finds the queue full fails at once. A toast that cannot be shown reports the step
// that failed and the system's text and code ("…: Class not registered (0x80040154)"). An outcome
// callback that throws is handed to `report_panic`. Any thread.
std::shared_ptr<ToastSink> make_toast_sink(PanicHandler report_panic);

// The toast's XML: the heading as its title line, the body as its text, both escaped for XML;
// characters XML 1.0 cannot carry (control characters but tab, line feed and carriage return;
// U+FFFE, U+FFFF) and invalid UTF-8 become U+FFFD.
std::wstring toast_xml(std::string_view heading, std::string_view body);

}  // namespace platform::win32
