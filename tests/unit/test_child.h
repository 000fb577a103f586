// A child process for the platform layer's contract tests, on every platform: it runs until its
// standard input ends or it is killed (/bin/cat on Linux, the test child program on Windows).
#pragma once

#include "platform/process.h"

// The options that start it: its input on a pipe (so it keeps running) or, with `running` false,
// on the null device (so it ends at once, with code 0).
inline platform::SpawnOptions test_child_options(bool running = true) {
  platform::SpawnOptions o;
#ifdef _WIN32
  o.program = OMBRIX_TEST_CHILD;
  o.args = {"0"};
#else
  o.program = "/bin/cat";
#endif
  o.in = running ? platform::StdStream::Pipe : platform::StdStream::Null;
  o.out = o.err = platform::StdStream::Null;
  return o;
}
