// POSIX backend of platform/resources.h: open-file limit, accept errors, listener options, heap
// release.
#include "platform/resources.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> descriptor_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return errno == EMFILE || errno == ENFILE ? std::optional<std::size_t>(0) : std::nullopt;
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++open;
  ::closedir(dir);
  if (open > 0) --open;  // the listing's own descriptor
  const auto most = static_cast<std::size_t>(limit.rlim_cur);
  return most > open ? most - open : 0;
}

bool accept_error_is_temporary(int code) {
  switch (code) {
    case EMFILE:        // this process is out of descriptors
    case ENFILE:        // the system is
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:  // the peer gave up before it was taken
    case EINTR:
    case EAGAIN:
    // Network errors the kernel passes on from the pending connection.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
    case ETIMEDOUT:
    case EPERM:  // a firewall rule refused it
      return true;
    default:
      return false;
  }
}

int prepare_listener_socket(std::uintptr_t handle) {
  int on = 1;
  if (::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  return 0;
}

void release_free_heap() { (void)::malloc_trim(0); }

void return_large_blocks_when_freed() {
  // A fixed threshold also stops glibc from raising it after the first large block is freed,
  // which would keep later ones in the heap.
  (void)::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace platform
