// Win32 backend of platform/thread.h: named threads with a chosen stack size.
#include "platform/thread.h"

#include <windows.h>
#include <process.h>

#include <memory>
#include <variant>

#include "platform/system.h"

namespace platform {
namespace {

// Carries the thread's name and body from the caller to the new thread; it lives on the heap
// because the caller's frame may be gone before the thread reads it.
struct Start {
  std::string name;
  std::function<void()> body;
};

// Takes ownership of the Start at once, so it is freed when the body returns or an exception
// unwinds out of it. The name is set before the body runs, so the body already sees it.
unsigned __stdcall thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) set_os_thread_name(start->name);
  start->body();
  return 0;
}

// The thread's handle, or the error text.
std::variant<HANDLE, std::string> start_thread(const std::string& name, size_t stack_size, std::function<void()> body) {
  // Ownership passes to thread_main only when the thread starts; when _beginthreadex fails, the
  // Start is deleted below. A stack_size of 0 keeps the default stack; a nonzero one is reserved
  // rather than committed.
  auto* start = new Start{name, std::move(body)};
  // _beginthreadex (not CreateThread) sets up the C runtime for the thread.
  const uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_main, start,
                                     stack_size ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  // _beginthreadex reports failure as 0. The error code is read before the delete, so nothing else
  // can change the last error first.
  if (h == 0) {
    const int err = static_cast<int>(GetLastError());
    delete start;
    return os_error_text(err);
  }
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

// Closing the handle does not stop the thread: it runs on alone, and its end is never observed.
std::optional<std::string> start_detached_thread(const std::string& name, size_t stack_size,
                                                 std::function<void()> body) {
  auto started = start_thread(name, stack_size, std::move(body));
  if (auto* error = std::get_if<std::string>(&started)) return *error;
  CloseHandle(std::get<HANDLE>(started));
  return std::nullopt;
}

// Blocks until the body has returned. The wait's result is not checked, so the caller cannot tell
// a finished body from a failed wait.
std::optional<std::string> run_thread_and_join(const std::string& name, size_t stack_size,
                                               std::function<void()> body) {
  auto started = start_thread(name, stack_size, std::move(body));
  if (auto* error = std::get_if<std::string>(&started)) return *error;
  HANDLE h = std::get<HANDLE>(started);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return std::nullopt;
}

}  // namespace platform
