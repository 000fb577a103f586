// Watchdog: probes the service's own port from a plain thread and respawns a wedged service.
#pragma once

void run_watchdog();  // thread body of "watchdog"; never returns
