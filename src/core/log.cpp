// The data folder, write_log with its one-time opening and fallback file, and run.flag.
#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/fatal_error.h"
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
// (U+0080 to U+009F) as \u00 and two lower-case hexadecimal digits. A message whose written form
// would pass kMaxLogMessageBytes is cut there, between whole characters, and marked with how many
// of its bytes were left out.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t limit = out.size() + kMaxLogMessageBytes;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char unit[6];
    size_t unit_size = 0;
    size_t consumed = 1;
    unsigned code = 0x100;  // none: the bytes are written as they are
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      code = static_cast<unsigned char>(text[i + 1]);
      consumed = 2;
    } else if (c >= 0xc0) {
      // A character's lead byte and its continuation bytes stay together.
      while (i + consumed < text.size() && consumed < 4 &&
             (static_cast<unsigned char>(text[i + consumed]) & 0xc0) == 0x80)
        ++consumed;
    }
    if (code == 0x100) {
      unit_size = consumed;
      std::memcpy(unit, text.data() + i, consumed);
    } else {
      unit[0] = '\\';
      switch (code) {
        case '\b': unit[1] = 'b'; unit_size = 2; break;
        case '\f': unit[1] = 'f'; unit_size = 2; break;
        case '\n': unit[1] = 'n'; unit_size = 2; break;
        case '\r': unit[1] = 'r'; unit_size = 2; break;
        case '\t': unit[1] = 't'; unit_size = 2; break;
        default:
          unit[1] = 'u';
          unit[2] = unit[3] = '0';
          unit[4] = kHex[code >> 4];
          unit[5] = kHex[code & 0xf];
          unit_size = 6;
      }
    }
    if (out.size() + unit_size > limit) {
      out += "…[" + std::to_string(text.size() - i) + " bytes cut]";
      return;
    }
    out.append(unit, unit_size);
    i += consumed;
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
  line.reserve(tag.size() + std::min(message.size(), kMaxLogMessageBytes) + 64);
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
