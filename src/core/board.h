// Task board: the tasks the extension reports, and queue.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/guarded.h"

struct TaskRec {
  std::string task_id;
  std::string kind;
  std::string source;
  std::string stage;  // "running", "done", "failed"
  std::string note;
  uint64_t started_ms = 0;
  uint64_t updated_ms = 0;
};

struct TaskBoard {
  std::unordered_map<std::string, TaskRec> active;  // keyed by the record's (cut) task id
  std::deque<TaskRec> recent;  // newest first, at most 50
  uint64_t total_done = 0;
  uint64_t total_failed = 0;
  bool dropping = false;  // `active` reached its cap and has not gone below it since (its line is written)
};

// The saved form of the board in queue.json.
struct Persist {
  uint64_t total_done = 0;
  uint64_t total_failed = 0;
  std::deque<TaskRec> recent;  // newest first
};

struct TaskNotice {
  std::string level;  // "success" or "warn"
  std::string title;
  std::string body;
};

// What one task report did: its kind and event (cut as a record's texts are), the whole note of a
// version check that ended (the checks read it; empty for every other report), whether it ended
// the task, and the notice it asks for, if any.
struct TaskOutcome {
  std::string kind;
  std::string event;
  std::string note;
  bool ended = false;
  std::optional<TaskNotice> notice;
};

inline constexpr std::size_t kRecentLimit = 50;
// The most bytes of one text (task id, kind, source, stage, note) that a record keeps; a longer
// text is cut between whole characters and ends in "…[{n} bytes cut]". Far above any real one, and
// low enough that the fullest board always saves to a queue.json its reader takes.
inline constexpr std::size_t kMaxRecordText = 8192;
// The most running tasks the board keeps: a start past it drops the task that started first, and
// the first such drop since the board was last below its cap writes "running tasks over {n} → the
// oldest are dropped". Far above any real use (with every text at its cut, about 48 MiB).
inline constexpr std::size_t kMaxActiveTasks = 1024;

// queue.json in the data folder; creates nothing.
std::filesystem::path get_queue_path();
// The short Chinese name of a task kind; any other kind is its own label.
std::string kind_label(const std::string& kind);
// The board saved in queue.json (no active tasks, at most 50 recent ones, texts bounded as above), logging "board restored:
// ..."; a missing, unreadable or invalid file gives an empty board without a line. Removes the
// temporary files that a killed save left beside it first.
TaskBoard restore_task_board();
// Applies one task.report's data to the board (saving queue.json when a task ends) and returns
// what it did; a report without a task id or event changes nothing and returns an empty outcome.
// Every text is cut (kMaxRecordText) before it is kept, the task id too, so a report matches the
// running task whose id cuts to the same text; a notice's body is the cut note.
// A failed version check asks for no notice: it is logged ("check failed: ...") instead.
TaskOutcome apply_task_report(Guarded<TaskBoard>& board, const nlohmann::json& data);

// The saved form of the board's finished part (queue.json): pretty, keys in declaration order.
std::string encode_persist(const TaskBoard& board);
