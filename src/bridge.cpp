/*
 * Defines run_bridge with an empty body, so it returns at once.
 */
#include "bridge.h"
void run_bridge() {}
