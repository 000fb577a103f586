// Helpers for the Linux tests that start the real ombrix-service executable: the service tests'
// vocabulary (service.h, the same under Wine) and what only Linux has: an installed copy, the
// process tree and sizes from /proc, a listener of the test's own on the port.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "service.h"

namespace harness {

using namespace std::chrono_literals;

std::filesystem::path source_dir();

// The service installed in `folder` (created when missing): the executable and, unless
// `with_modules` is false, the desktop shell's modules that sit beside it. Hard links where the
// file system allows them, else copies. Returns the executable's path.
std::filesystem::path install_service(const std::filesystem::path& folder, bool with_modules = true);

// The direct children of `pid` (those of all its threads).
std::vector<int> children_of(int pid);
// The agent processes (node) of the services started with this home's private folders: those
// whose environment names its APPDATA, zombies left out.
std::vector<int> agents_of(const TempHome& home);
// A size line of /proc/<pid>/status ("VmRSS", "VmHWM", ...), in KiB; 0 when /proc does not say.
size_t status_kib(int pid, const std::string& field);
// The peak resident size of a process so far (VmHWM), in KiB; 0 when /proc does not say.
size_t peak_resident_kib(int pid);
// Waits until the process is gone (or only a zombie is left of it); true when it went in time.
bool wait_process_gone(int pid, std::chrono::milliseconds timeout);

// A listening socket on 127.0.0.1:port (SO_REUSEADDR, backlog 4); throws when the port is taken.
int listen_on_loopback(unsigned short port = 17374);

}  // namespace harness
