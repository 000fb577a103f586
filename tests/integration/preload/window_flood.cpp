// A preloaded library for the tests: a window process that floods its channel. In a window process
// (OMBRIX_WINDOW_CHANNEL set) started while the file that OMBRIX_FLOOD_ONCE names does not exist
// yet, it makes that file and then, before the program's main runs, writes {"type":"pong"} lines
// to the channel without end and reads nothing. Every other process, and every later window
// process, runs as it would.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void flood_the_channel() {
  const char* channel = std::getenv("OMBRIX_WINDOW_CHANNEL");
  const char* once = std::getenv("OMBRIX_FLOOD_ONCE");
  if (!channel || !once) return;
  const int marker = ::open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (marker < 0) return;
  ::close(marker);
  const int fd = std::atoi(channel);
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += "{\"type\":\"pong\"}\n";
  for (;;)
    if (::write(fd, burst.data(), burst.size()) < 0 && errno != EINTR) ::_exit(1);
}

}  // namespace
