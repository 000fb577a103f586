// The plugin channel: the outgoing queue of the connection that last said hello.
#pragma once

#include <optional>
#include <string>

#include "core/envelope.h"
#include "core/state.h"

// Queues one envelope on the plugin channel without waiting. Error: "plugin_offline",
// "channel closed" or "no available capacity".
std::optional<std::string> send_to_plugin(AppState& state, const Envelope& env);
