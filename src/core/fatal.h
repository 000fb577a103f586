// Fatal errors: the program's way of giving up on a condition it does not handle.
//
// `fatal` records the message and where it was raised and throws a FatalError. Every thread body
// and every runtime task catches it at its top (run_guarded / the task wrappers): the handler logs
// "PANIC at file:line: message" under `panic`, writes the default report to stderr, and then only
// that thread or task ends. On the main thread the process ends with exit code 101.
#pragma once

#include <exception>
#include <string>

#include "base/fatal_error.h"

// The handler body: logs "PANIC at {file}:{line}: {text}" under `panic` ("PANIC: {text}" for an
// exception that is not a FatalError, "unknown panic" for one without text), then writes the
// default report to stderr ("thread 'main' panicked at {file}:{line}:\n{text}"). Never ends the
// process itself and never throws. Takes whatever was thrown.
void log_panic(std::exception_ptr error) noexcept;

// Installs log_panic as the process-wide handler: marks the calling thread as the main thread
// and sets std::terminate's handler, so whatever escapes a thread is logged and the process ends
// with 101. Called first by main.
void install_panic_handler();

// Names the calling thread for the panic report ("thread 'watchdog' panicked at ...") and for the
// system's tools. Threads named by platform::start_detached_thread report that name; threads
// without a name report as '<unnamed>', the main thread as 'main'.
void set_thread_name(std::string name);

// Runs `body`; a fatal error (or any other exception) is handed to log_panic and swallowed, so the
// calling thread or task ends quietly. Returns false when the body ended that way.
template <class F>
bool run_guarded(F&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    log_panic(std::current_exception());
    return false;
  }
}

// For the main thread: runs `body` and returns its exit code, or 101 after a fatal error.
template <class F>
int run_main_guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    log_panic(std::current_exception());
    return 101;
  }
}
