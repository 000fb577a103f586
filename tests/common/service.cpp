// The platform-free half of the service tests' vocabulary (service.h): waiting for files, the log
// and the port.
#include "service.h"

#include <stdexcept>
#include <thread>

namespace harness {

using Clock = std::chrono::steady_clock;

// done() is tried before each sleep, so it runs at least once even with a zero timeout. After the
// sleep that crosses the deadline it is not tried again.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  auto deadline = Clock::now() + timeout;
  do {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  } while (Clock::now() < deadline);
  return false;
}

bool wait_for_text(const std::filesystem::path& file, const std::string& needle, std::chrono::milliseconds timeout,
                   size_t from) {
  return wait_until(
      [&] {
        // Rereads the whole file on each try, and only text past byte `from` can match.
        const std::string text = read_file(file);
        return text.size() > from && text.find(needle, from) != std::string::npos;
      },
      timeout);
}

std::string TempHome::read_log() const { return read_file(log_path()); }

bool TempHome::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout, size_t from) const {
  return wait_for_text(log_path(), needle, timeout, from);
}

// Each attempt uses a fresh Client, so a failed connect leaves nothing behind. The connected one
// is moved out to the caller.
std::optional<Client> connect_when_up(std::chrono::milliseconds timeout, unsigned short port) {
  auto deadline = Clock::now() + timeout;
  do {
    Client c;
    if (c.connect(port)) return c;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

bool wait_port_free(std::chrono::milliseconds timeout, unsigned short port) {
  // The port counts as free once a connect to it is refused.
  return wait_until([&] { return !Client().connect(port); }, timeout, 50ms);
}

std::unique_ptr<Process> start_service(const TempHome& home, const EnvChanges& extra_env,
                                       const std::filesystem::path& program) {
  // Waits for a service from an earlier test to release the port, so the log line awaited below
  // belongs to the service started here.
  wait_port_free();
  Process::Options o;
  o.env = home.env(extra_env);
  o.program = program;
  // The child is owned by `p` before the log wait, so when the throw below fires, destroying `p`
  // kills the child and waits for it.
  auto p = std::make_unique<Process>(o);
  if (!home.wait_for_log("listening on 127.0.0.1:17374", kStartWait))
    throw std::runtime_error("service did not start listening; log:\n" + home.read_log());
  return p;
}

}  // namespace harness
