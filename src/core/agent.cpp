// The agent script's lookup, the core agent supervisor loop and the --mcp relay.
#include "core/agent.h"

#include <array>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "core/appcontext.h"
#include "core/config.h"
#include "core/fatal.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAgentScriptName = "ombrix-agent.mjs";
constexpr size_t kPipeBuffer = 8192;

// The `node` parameter is only a starting value: start_node overwrites the program with the node
// found on the search path. The script becomes node's single argument.
platform::SpawnOptions node_options(const fs::path& node, const fs::path& script,
                                    std::vector<std::pair<std::string, std::string>> env) {
  platform::SpawnOptions o;
  o.program = node;
  o.args = {agent_script_argument(script)};
  o.env_set = std::move(env);
  return o;
}

// Finds `node` and starts it on the script; the error text when either fails.
std::pair<std::optional<platform::ChildProcess>, std::string> start_node(platform::SpawnOptions options) {
  auto node = platform::find_program("node");
  // With no node on the search path, the error text is the system's text for ENOENT, so it reads
  // like a missing-file failure.
  if (!node) return {std::nullopt, platform::os_error_text(ENOENT)};
  options.program = *node;
  return platform::spawn(options);
}

std::function<platform::ReadResult(char*, size_t)> stream_reader(platform::StreamHandle& stream) {
  // The returned reader holds a reference to `stream`, so it must not be called once that handle
  // is gone.
  return [&stream](char* buf, size_t cap) { return stream.read(buf, cap); };
}

}  // namespace

std::vector<fs::path> agent_script_candidates() {
  std::vector<fs::path> out;
  // The order sets priority, because find_agent_script takes the first file that exists: the
  // environment variable beats config.json, which beats the folder beside the executable, and the
  // build's path comes last.
  if (auto v = platform::env_var("OMBRIX_AGENT_SCRIPT")) out.push_back(utf8_path(*v));
  if (auto s = load_config().agent_script) out.push_back(utf8_path(*s));
  if (auto exe = platform::current_exe_path()) out.push_back(exe->parent_path() / "agent" / kAgentScriptName);
  std::string_view dev = OMBRIX_DEV_AGENT_SCRIPT;
  if (!dev.empty()) out.push_back(utf8_path(dev));
  return out;
}

std::optional<fs::path> find_agent_script() {
  for (const fs::path& candidate : agent_script_candidates()) {
    std::error_code ec;
    // Empty paths are skipped, and errors from the check are swallowed through `ec`, so an
    // unreadable candidate simply counts as absent.
    if (!candidate.empty() && fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string format_exit_code(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

uint64_t agent_pause_seconds(uint64_t count) {
  constexpr size_t n = std::size(kAgentPausesSec);
  // Counts past the table's end stay on its last entry: count 0 gives 1, 2 gives 10, and both 3
  // and 7 give 30.
  return kAgentPausesSec[count < n ? count : n - 1];
}

std::vector<std::pair<std::string, std::string>> core_agent_env() {
  return {{"OMBRIX_AGENT_HOST", "core"}, {"OMBRIX_AGENT_DEVICE_NAME", kProductName}};
}

std::vector<std::pair<std::string, std::string>> relay_agent_env(const std::optional<std::string>& own_host,
                                                                 const std::optional<std::string>& own_device) {
  std::string host = own_host.value_or("core");
  // The device name is built from whichever host results, so host "lab" with no own device gives
  // "Zelvo Agent (lab)".
  std::string device = own_device ? *own_device : "Zelvo Agent (" + host + ")";
  return {{"OMBRIX_AGENT_HOST", host}, {"OMBRIX_AGENT_DEVICE_NAME", device}};
}

std::string agent_script_argument(const fs::path& script) {
  std::string text = path_utf8(script);
  // A path such as "-x.mjs" becomes "./-x.mjs".
  if (!text.empty() && text.front() == '-') return "./" + text;
  return text;
}

void read_agent_lines(const std::function<platform::ReadResult(char*, size_t)>& read,
                      const std::function<void(std::string&&)>& on_line) {
  std::array<char, kPipeBuffer> buf;
  std::string line;
  // Hands the gathered line over and empties it. When the line is not valid UTF-8, it returns
  // false and leaves `line` untouched, so the caller stops.
  auto emit = [&]() {
    if (!is_valid_utf8(line)) return false;
    on_line(std::move(line));
    line.clear();
    return true;
  };
  for (;;) {
    platform::ReadResult r = read(buf.data(), buf.size());
    if (r.kind == platform::ReadResult::Kind::End) {
      // A last line with no line feed is still delivered at end of stream.
      if (!line.empty()) emit();
      return;
    }
    // Any other result, such as a read error, ends reading, and a partial line is dropped.
    if (r.kind != platform::ReadResult::Kind::Data) return;
    std::string_view chunk(buf.data(), r.bytes);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      // The line keeps its line feed. Bytes before the feed may already sit in `line` from earlier
      // reads, so a character split across two reads is checked only once it is whole.
      line.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      if (!emit()) return;
    }
  }
}

std::string strip_agent_line(std::string line) {
  // Only a trailing "\n" or "\r\n" is removed: "err\r\n" becomes "err", while a lone trailing "\r"
  // stays.
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return line;
}

// A thread body: reads the agent's standard output to its end and drops it; owns and closes the pipe.
static void drain_agent_stdout(platform::StreamHandle stream) {
  // The output is read and discarded rather than left unread, so the agent's writes to a full pipe
  // cannot stall it.
  run_guarded([&stream] { read_agent_lines(stream_reader(stream), [](std::string&&) {}); });
}

// A thread body: logs the agent's standard error line by line; it owns and closes the pipe.
static void log_agent_stderr(platform::StreamHandle stream) {
  run_guarded([&stream] {
    read_agent_lines(stream_reader(stream),
                     [](std::string&& line) { write_log("agent", strip_agent_line(std::move(line))); });
  });
}

int run_mcp_relay() {
  std::optional<fs::path> script = find_agent_script();
  if (!script) {
    write_log("mcp", "--mcp: agent script not found");
    return 1;
  }
  // env[0] is the host pair, as relay_agent_env builds it.
  auto env = relay_agent_env(platform::env_var("OMBRIX_AGENT_HOST"), platform::env_var("OMBRIX_AGENT_DEVICE_NAME"));
  write_log("mcp", "--mcp relay: node " + path_utf8(*script) + " host=" + env[0].second);

  // The streams keep their default settings, unlike the piped core agent below.
  auto [child, error] = start_node(node_options({}, *script, std::move(env)));
  if (!child) {
    write_log("mcp", "--mcp spawn node: " + error);
    return 1;
  }
  platform::WaitResult waited = child->wait();
  if (!waited.ok) {
    write_log("mcp", "--mcp wait: " + waited.error);
    return 1;
  }
  if (waited.exit_code) return *waited.exit_code;
  // Killed by a signal: no exit code to pass on; report it the way shells do.
  return 128 + waited.signal.value_or(0);
}

// A missing script means a 60 s wait that leaves the counter untouched. Repeated failed starts
// keep the counter rising, so the pauses grow through 1, 3, 10, then 30 s. A start that ran resets
// the counter, so the next start comes after 1 s.
void run_core_agent_with(const std::function<std::optional<fs::path>()>& find_script) {
  uint64_t count = 0;
  for (;;) {
    std::optional<fs::path> script = find_script();
    if (!script) {
      write_log("mcp", "agent script not found（OMBRIX_AGENT_SCRIPT / config.json / exe旁 agent/）→ 60s 重试");
      sleep_ms(kAgentNoScriptWaitMs);
      continue;
    }
    write_log("mcp", "core agent spawning: " + path_utf8(*script));

    platform::SpawnOptions options = node_options({}, *script, core_agent_env());
    options.in = options.out = options.err = platform::StdStream::Pipe;
    auto [child, error] = start_node(std::move(options));
    if (!child) {
      write_log("mcp", "spawn failed: " + error + "（node 不在 PATH？）");
    } else {
      for (auto [stream, body] :
           {std::pair{&child->out, &drain_agent_stdout}, std::pair{&child->err, &log_agent_stderr}}) {
        try {
          // Each pipe handle is moved into its own detached thread, which then owns it and closes
          // it when done.
          std::thread(body, std::move(*stream)).detach();
        } catch (const std::system_error&) {
          stream->close();  // the agent's writes to this stream then fail on its side
        }
      }
      // Nothing is ever written to the agent's standard input, so closing it gives the agent end
      // of input at once.
      child->in.close();
      platform::WaitResult waited = child->wait();
      // A failed wait is logged as None, the same way as a death by signal.
      write_log("mcp", "core agent exited (" + format_exit_code(waited.ok ? waited.exit_code : std::nullopt) + ")");
      count = 0;
    }
    uint64_t pause = agent_pause_seconds(count);
    write_log("mcp", "respawn core agent in " + std::to_string(pause) + "s");
    // The pause is given in seconds and converted to milliseconds for sleep_ms, which a test hook
    // can replace.
    sleep_ms(pause * 1000);
    ++count;
  }
}

void run_core_agent() { run_core_agent_with(find_agent_script); }

void run_core_agent_thread() {
  run_guarded([] { run_core_agent(); });
}
