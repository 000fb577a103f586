/*
 * Gives the no-argument repair_native_host a definition whose body has no steps.
 */
#include "nativehost.h"

void repair_native_host() {}
