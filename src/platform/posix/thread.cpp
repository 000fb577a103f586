// POSIX backend of platform/thread.h: named threads with a chosen stack size.
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "platform/system.h"

namespace platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// Takes ownership of the Start that start_thread allocated, so it is freed when the body returns.
// The name is cut to 15 bytes because Linux thread names hold at most 16 bytes with the
// terminator, and pthread_setname_np refuses longer ones.
void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    std::string name = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  start->body();
  return nullptr;
}

// A stack_size of zero keeps the default stack. pthread functions return their error code instead
// of setting errno, so that code is what os_error_text turns into the returned text.
std::optional<std::string> start_thread(const std::string& name, size_t stack_size,
                                        std::function<void()> body, pthread_t* out) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return os_error_text(rc);
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return os_error_text(rc);
    }
  }
  // The new thread owns start only once pthread_create succeeds; on failure it is deleted here, so
  // it is freed exactly once either way.
  auto* start = new Start{name, std::move(body)};
  int rc = pthread_create(out, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return os_error_text(rc);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> start_detached_thread(const std::string& name, size_t stack_size,
                                                 std::function<void()> body) {
  pthread_t thread;
  if (auto err = start_thread(name, stack_size, std::move(body), &thread)) return err;
  // Detaching lets the thread's resources go when it ends, since nothing joins it.
  pthread_detach(thread);
  return std::nullopt;
}

std::optional<std::string> run_thread_and_join(const std::string& name, size_t stack_size,
                                               std::function<void()> body) {
  pthread_t thread;
  if (auto err = start_thread(name, stack_size, std::move(body), &thread)) return err;
  // Blocks until the body has returned, so the caller's captured state outlives the thread.
  pthread_join(thread, nullptr);
  return std::nullopt;
}

}  // namespace platform
