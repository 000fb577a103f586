// The tray icons this process shows on the taskbar, kept apart from the shell that made them so that
// every end of the process (exit_process, from any thread) takes them off the taskbar first: an
// icon whose process has gone stays on the taskbar until the mouse passes over it.
#pragma once

#include <windows.h>

namespace platform::win32 {

// The shell has added the icon (its window and id) to the taskbar / has deleted it. Any thread.
void note_tray_icon(HWND window, UINT uid);
void forget_tray_icon(HWND window, UINT uid);

// Deletes every icon noted and not forgotten (NIM_DELETE), once. Any thread; never blocks for long,
// also when the calling thread ends the process in the middle of the shell's own work.
void remove_tray_icons() noexcept;

}  // namespace platform::win32
