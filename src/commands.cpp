#include "commands.h"

// No command is built yet: every call is reported as not handled.
bool dispatch_command(const CommandEnv&, platform::CommandCall) { return false; }
