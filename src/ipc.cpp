#include "ipc.h"
void serve_ipc(asio::any_io_executor, AppStateHandle) {}
std::optional<std::string> send_to_plugin(AppState&, const Envelope&) { return std::string("plugin_offline"); }
