// Win32 backend of platform/shortcuts.h: the shortcut script run hidden and waited for.
#include "platform/shortcuts.h"

#include "platform/process.h"

namespace platform {

bool run_shortcut_script(const ShortcutJob& job) {
  auto program = find_program(job.program);
  if (!program) return false;
  SpawnOptions options;
  options.program = *program;
  options.args = job.args;
  // No console window (the process flags), nothing to read, and what it prints is dropped.
  options.in = options.out = options.err = StdStream::Null;
  auto [child, error] = spawn(options);
  if (!child) return false;
  const WaitResult done = child->wait();
  return done.ok && done.exit_code == 0;
}

}  // namespace platform
