// The fatal-error handler: panic lines, the report on standard error, thread names, terminate.
#include "core/fatal.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/log.h"
#include "platform/system.h"

// Declared ahead of the anonymous namespace because write_report there calls it, while its
// definition comes last.
static std::string current_thread_name();

namespace {

thread_local std::string t_thread_name;
std::atomic<std::thread::id> main_thread_id{};
std::atomic<bool> terminating{false};
std::string main_os_name;  // set once by install_panic_handler, before other threads exist

struct Panic {
  std::string text = "unknown panic";
  bool has_location = false;
  std::string file;
  unsigned line = 0;
};

// Rethrows the stored exception to learn its kind. A FatalError gives its text and source
// location; any other std::exception gives only its text; anything else, or a null pointer, keeps
// "unknown panic".
Panic describe(std::exception_ptr error) {
  Panic p;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const FatalError& e) {
    p.text = e.what();
    p.has_location = true;
    p.file = e.where().file_name();
    p.line = e.where().line();
  } catch (const std::exception& e) {
    p.text = e.what();
  } catch (...) {
  }
  return p;
}

void write_report(const Panic& p) {
  std::string report = "thread '" + current_thread_name() + "' panicked";
  if (p.has_location) report += " at " + p.file + ":" + std::to_string(p.line);
  report += ":\n" + p.text + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void on_terminate() {
  // A second entry, from another thread or from a terminate raised while the first is still
  // logging, exits at once without logging again.
  if (terminating.exchange(true)) platform::exit_process(101);
  // Inside a terminate handler this is whatever caused it, or null when terminate was called
  // directly; describe() handles both.
  log_panic(std::current_exception());
  platform::exit_process(101);
}

}  // namespace

void log_panic(std::exception_ptr error) noexcept {
  try {
    const Panic p = describe(error);
    const std::string location = p.has_location ? " at " + p.file + ":" + std::to_string(p.line) : "";
    std::exception_ptr nested;
    try {
      write_log("panic", "PANIC" + location + ": " + p.text);
    } catch (...) {
      // A log that cannot be written does not hide the panic: its own fault is reported to stderr
      // after the panic's report.
      nested = std::current_exception();  // the log could not be opened ("fallback log")
    }
    write_report(p);
    if (nested) write_report(describe(nested));
  } catch (...) {
  }
}

void install_panic_handler() {
  main_os_name = platform::os_thread_name();
  main_thread_id = std::this_thread::get_id();
  std::set_terminate(on_terminate);
}

void set_thread_name(std::string name) {
  platform::set_os_thread_name(name);
  t_thread_name = std::move(name);
}

static std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  // Compares with the id stored by install_panic_handler; before that call, no thread matches the
  // stored default id.
  if (std::this_thread::get_id() == main_thread_id.load()) return "main";
  // Threads named by platform::start_detached_thread; unnamed ones carry the process's name.
  std::string os_name = platform::os_thread_name();
  // A thread whose system name equals the main thread's was never given its own name, so it
  // reports as unnamed.
  if (os_name.empty() || os_name == main_os_name) return "<unnamed>";
  return os_name;
}
