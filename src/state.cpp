/*
 * These ignore the state: no plugin is online and no browser is listed.
 */
#include "state.h"
void touch_browser(AppState&, std::string_view) {}
bool is_plugin_online(AppState&) { return false; }
std::vector<std::string> list_online_browsers(AppState&) { return {}; }
