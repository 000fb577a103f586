// Local TCP service on 127.0.0.1:17374: listener, connections and the plugin channel.
#pragma once

#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "envelope.h"
#include "state.h"

inline constexpr const char* kServiceAddress = "127.0.0.1:17374";
inline constexpr const char* kServiceHost = "127.0.0.1";
inline constexpr unsigned short kServicePort = 17374;

// Starts the listener task on `executor`; it serves for ever or ends the process with code 0.
void serve_ipc(asio::any_io_executor executor, AppStateHandle state);

// Queues one envelope on the plugin channel without waiting. Error: "plugin_offline",
// "channel closed" or "no available capacity".
std::optional<std::string> send_to_plugin(AppState& state, const Envelope& env);
