// The settings window's commands and their dispatcher.
#pragma once

#include <asio/any_io_executor.hpp>

#include "platform/shell.h"
#include "state.h"

// What the commands reach: the shared state and the runtime for the one command that runs as a task.
struct CommandEnv {
  AppStateHandle state;
  asio::any_io_executor executor;
};

// Called by the shell on the main thread for every page command. True when the name is one of the
// program's commands (the call is then answered by it, at once or later); false leaves the call
// untouched and the shell rejects it with "Command {} not found".
bool dispatch_command(const CommandEnv& env, platform::CommandCall call);
