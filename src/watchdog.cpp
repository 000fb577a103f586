/*
 * run_watchdog's body is empty, so a call returns at once.
 */
#include "watchdog.h"
void run_watchdog() {}
