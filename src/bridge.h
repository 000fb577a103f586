// Bridge mode: native-messaging frames on stdin/stdout relayed to the service's TCP port.
#pragma once

// Returns only when no connection to the service could be made.
void run_bridge();
