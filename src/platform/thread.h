// Plain threads with a name and a chosen stack size (std::thread can set neither).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Starts `body` on a new detached thread. `name` may be empty (unnamed); names longer than the
// system allows (15 bytes on Linux) are cut. `stack_size` 0 keeps the default. Returns the
// system's description of the failure when the thread could not be started.
std::optional<std::string> start_detached_thread(const std::string& name, size_t stack_size,
                                                 std::function<void()> body);

// Runs `body` on a new thread and waits for it to end. Error as above; nullopt once it has run.
std::optional<std::string> run_thread_and_join(const std::string& name, size_t stack_size,
                                               std::function<void()> body);

}  // namespace platform
