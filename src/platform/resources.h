// What the network service asks of the system for many connections: open-file limits, which
// accept failures pass, the listener's socket options and giving freed heap back. POSIX backend in
// posix/resources.cpp, Win32 in win32/resources.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

// Raises this process's soft limit of open files to its hard limit. Failure changes nothing. The
// listener does not take all of them: it keeps kDescriptorReserve free for the rest of the
// process (files it writes, pipes of the processes it starts, what the desktop's libraries open
// when they are first used), pausing its accept loop before them.
void raise_open_file_limit();
inline constexpr std::size_t kDescriptorReserve = 16;

// How many more descriptors this process could open now: its open-file limit less the descriptors
// it has open; 0 when there is no descriptor left to look with. nullopt when no such limit applies
// or the system does not say. Costs a pass over the open descriptors.
std::optional<std::size_t> descriptor_room();

// True for an accept failure that says nothing about the listening socket itself: out of
// descriptors, buffers or memory, or a peer that went away before it was taken (the listener
// should pause briefly and go on accepting).
bool accept_error_is_temporary(int code);

// Readies a listening socket (its native handle) before it is bound: POSIX lets the port be bound
// again while connections of an earlier listener linger (SO_REUSEADDR); Windows binds it for this
// socket alone (SO_EXCLUSIVEADDRUSE) and never sets SO_REUSEADDR, which there would let another
// socket take a port in use. 0, or the system error code.
int prepare_listener_socket(std::uintptr_t handle);

// Hands heap pages that are free again back to the system.
void release_free_heap();

// Large blocks (4 MiB and more: a long line and what is read from it) are taken from the system
// one by one and given back as soon as they are freed, instead of staying with the allocator.
// Called once at start, before other threads.
void return_large_blocks_when_freed();

}  // namespace platform
