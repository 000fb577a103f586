// Win32 backend of platform/resources.h: accept errors, listener options and heap release.
#include "platform/resources.h"

#include <winsock2.h>
#include <windows.h>
#include <malloc.h>

namespace platform {

// Windows has no per-process limit of open handles to raise, and none to count against.
void raise_open_file_limit() {}

std::optional<std::size_t> descriptor_room() { return std::nullopt; }

bool accept_error_is_temporary(int code) {
  switch (code) {
    case WSAEMFILE:  // out of socket handles
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case WSAECONNABORTED:  // the peer gave up before it was taken
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

int prepare_listener_socket(std::uintptr_t handle) {
  // Exclusive use of the address: with SO_REUSEADDR (never set here) another socket could bind
  // the same port and take the connections meant for the running instance.
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return WSAGetLastError();
  return 0;
}

void release_free_heap() {
  (void)_heapmin();
  (void)HeapCompact(GetProcessHeap(), 0);
}

// The Windows heap already takes blocks this large straight from the system and gives them back
// when they are freed.
void return_large_blocks_when_freed() {}

}  // namespace platform
