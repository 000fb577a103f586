/*
 * create_shortcuts has an empty body: a call returns at once, creating nothing.
 */
#include "shortcuts.h"

void create_shortcuts() {}
