#include "toast.h"
bool show_toast(std::string, std::string, std::string) { return false; }
bool show_warning(std::string title, std::string body) { return show_toast("warn", std::move(title), std::move(body)); }
void register_toast_identity() {}
#include "platform/toast_sink.h"
namespace platform {
void set_toast_sink(std::shared_ptr<ToastSink>) {}
std::shared_ptr<ToastSink> toast_sink() { return nullptr; }
}
