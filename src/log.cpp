// The data folder, write_log with its one-time opening and fallback file, and run.flag.
#include "log.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "clock.h"
#include "fatal_error.h"
#include "platform/system.h"

namespace {

enum class LogState { Closed, Open, Failed };

std::mutex open_mutex;  // held while the file is being opened; later callers wait on it
std::atomic<LogState> log_state{LogState::Closed};
std::atomic<std::thread::id> opening_thread{};
platform::AppendFile log_file;
std::mutex log_lock;  // serialises the lines of this process

void open_log_file() {
  (void)create_data_dir();
  auto primary = platform::open_append_file(get_data_dir() / "service.log", false);
  if (auto* f = std::get_if<platform::AppendFile>(&primary)) {
    log_file = *f;
    return;
  }
  // The fallback is emptied when opened, then appended to like service.log, so the lines of
  // processes that share it do not overwrite one another. Other users can write the temporary
  // folder: a link there is not followed (it would let them point our lines at any file of ours).
  auto fallback = platform::open_append_file(platform::temp_dir() / "ombrix-service.log", true,
                                             /*follow_link=*/false);
  if (auto* f = std::get_if<platform::AppendFile>(&fallback)) {
    log_file = *f;
    return;
  }
  fatal("fallback log: " + platform::os_error_text(std::get<int>(fallback)));
}

// True when the file is open; false when this call must write nothing.
bool init_log_file() {
  if (log_state.load(std::memory_order_acquire) == LogState::Open) return true;
  if (opening_thread.load() == std::this_thread::get_id()) return false;
  std::lock_guard lock(open_mutex);
  switch (log_state.load()) {
    case LogState::Open: return true;
    case LogState::Failed: return false;
    case LogState::Closed: break;
  }
  opening_thread = std::this_thread::get_id();
  try {
    open_log_file();
  } catch (...) {
    log_state = LogState::Failed;  // there is no log to write to: later lines are dropped
    opening_thread = std::thread::id{};
    throw;
  }
  opening_thread = std::thread::id{};
  log_state.store(LogState::Open, std::memory_order_release);
  return true;
}

// Control characters inside a message are written escaped, so one record stays one line whatever a
// peer sent: \b \f \n \r \t by their short forms, the other C0 controls, DEL and the C1 controls
// (U+0080 to U+009F) as \u00 and two lower-case hexadecimal digits.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code;
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      code = static_cast<unsigned char>(text[++i]);
    } else {
      out += text[i];
      continue;
    }
    switch (code) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[code >> 4];
        out += kHex[code & 0xf];
    }
  }
}

}  // namespace

std::error_code create_data_dir() { return platform::create_private_directories(get_data_dir()); }

std::filesystem::path get_data_dir() {
  auto base = platform::roaming_app_data_dir();
  return (base ? *base : std::filesystem::path(".")) / "ombrix" / "service";
}

std::filesystem::path get_run_flag_path() { return get_data_dir() / "run.flag"; }

void write_log(std::string_view tag, std::string_view message) {
  const uint64_t now = get_now_ms();
  if (!init_log_file()) return;
  std::string line;
  line.reserve(tag.size() + message.size() + 32);
  line += '[';
  line += std::to_string(now);
  line += "] [";
  line += tag;
  line += "] ";
  append_escaped(line, message);
  line += '\n';
  std::lock_guard lock(log_lock);
  platform::append_bytes(log_file, line);
}

void touch_run_flag() {
  (void)create_data_dir();
  (void)platform::write_file(get_run_flag_path(), std::to_string(platform::current_process_id()));
  write_log("runflag", "touched (allow tray-resident)");
}
