/*
 * fatal throws a FatalError carrying its message and place; both panic hooks do nothing.
 */
#include "fatal.h"
void fatal(std::string message, std::source_location where) { throw FatalError(std::move(message), where); }
void log_panic(std::exception_ptr) {}
void install_panic_handler() {}
