// Toasts and the toast identity.
#pragma once

#include <string>

// Logs "show: {heading} | {body}" under `notify`, then shows the toast; false when it could not be
// shown (after a "send failed: {}" line).
bool show_toast(std::string level, std::string title, std::string body);
bool show_warning(std::string title, std::string body);
void register_toast_identity();
