// Task reports applied to the board, its notices, and queue.json written and restored.
#include "core/board.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "core/task_kinds.h"
#include "platform/system.h"

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// A record carries at most kMaxRecordText bytes of each text a peer gave (cut between whole
// characters, marked with how much was left out), so the largest board the service can hold saves
// to a queue.json that its reader still takes: every byte of such a text written escaped (6 bytes
// for a control character) in 50 records stays below the read cap.
static_assert(kRecentLimit * (5 * (6 * (kMaxRecordText + 32) + 2) + 512) + 256 <= platform::kMaxReadBytes);

std::string bounded(std::string_view text) { return cut_text(text, kMaxRecordText); }

void bound_record(TaskRec& rec) {
  for (std::string* text : {&rec.task_id, &rec.kind, &rec.source, &rec.stage, &rec.note})
    if (text->size() > kMaxRecordText) *text = bounded(*text);
}

// Ends a task: takes its record off `active`, finishes it and puts it at the front of `recent`.
void finish_task(TaskBoard& board, const std::string& task_id, const char* stage, std::string note, uint64_t now) {
  auto it = board.active.find(task_id);
  if (it == board.active.end()) return;
  TaskRec rec = std::move(it->second);
  board.active.erase(it);
  rec.stage = stage;
  rec.note = std::move(note);
  rec.updated_ms = now;
  board.recent.push_front(std::move(rec));
}

// Makes room for one more running task: past kMaxActiveTasks the one that started first goes,
// with one line each time the board reaches its cap from below.
void make_room_for_task(TaskBoard& board) {
  if (board.active.size() < kMaxActiveTasks) return;
  board.active.erase(std::min_element(board.active.begin(), board.active.end(), [](const auto& a, const auto& b) {
    return a.second.started_ms < b.second.started_ms;
  }));
  if (!board.dropping)
    write_log("task", "running tasks over " + std::to_string(kMaxActiveTasks) + " → the oldest are dropped");
  board.dropping = true;
}

nlohmann::ordered_json rec_to_json(const TaskRec& rec) {
  nlohmann::ordered_json j;
  j["task_id"] = rec.task_id;
  j["kind"] = rec.kind;
  j["source"] = rec.source;
  j["stage"] = rec.stage;
  j["note"] = rec.note;
  j["started_ms"] = rec.started_ms;
  j["updated_ms"] = rec.updated_ms;
  return j;
}

}  // namespace

std::filesystem::path get_queue_path() { return get_data_dir() / "queue.json"; }

std::string kind_label(const std::string& kind) {
  static const std::pair<std::string_view, const char*> kLabels[] = {
      {kSelfTestKind, "链路自测"},
      {kServiceVersionCheckKind, "程序版本检查"},
      {"search_notes", "笔记搜索"},
      {"capture_profile", "主页采集"},
      {"capture_note_comments", "评论采集"},
      {"note_detail", "笔记详情"},
      {"download_media", "素材下载"},
      {"save_topic", "存入选题"},
      {"query_local_data", "数据查询"},
      {"claim_pending_result", "结果领取"},
      {"search-collect", "赛道采集"},
      {"keyword-deep", "关键词深度研究"},
      {"account-collect", "账号作品采集"},
      {"account-deep", "账号深度研究"},
      {"work-single", "单篇采集"},
      {"note-deep", "笔记深度研究"},
      {"longtail-collect", "长尾词采集"},
  };
  for (const auto& [k, label] : kLabels)
    if (kind == k) return label;
  return kind;
}

nlohmann::ordered_json serialize_task_recs(const std::deque<TaskRec>& recs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& rec : recs) list.push_back(rec_to_json(rec));
  return list;
}

std::string encode_persist(const TaskBoard& board) {
  nlohmann::ordered_json recent = serialize_task_recs(board.recent);
  nlohmann::ordered_json doc;
  doc["total_done"] = board.total_done;
  doc["total_failed"] = board.total_failed;
  doc["recent"] = std::move(recent);
  return json::pretty(doc, json::Invalid::replace);
}

namespace {

// Saves run at once on several connections, each writing its snapshot without the board lock; the
// file must still end with the latest one. A snapshot's number is taken under the board lock, so
// the numbers follow the board's changes (one board per process), and a staged file replaces
// queue.json, under a lock of the file's own held only for the rename, only when its snapshot is
// newer than the one the file holds.
std::atomic<uint64_t> queue_snapshots{0};  // taken under the board lock
std::mutex queue_file_mutex;
uint64_t queue_file_snapshot = 0;  // under queue_file_mutex

// Writes queue.json whole from a copy of the board; failures are logged.
void save_task_board(Guarded<TaskBoard>& board_state) {
  uint64_t number = 0;
  TaskBoard copy = board_state.with([&](TaskBoard& board) {
    number = ++queue_snapshots;
    TaskBoard c;
    c.recent = board.recent;
    c.total_done = board.total_done;
    c.total_failed = board.total_failed;
    return c;
  });
  if (auto ec = create_data_dir()) {
    write_log("task", "board persist failed: " + platform::os_error_text(ec.value()));
    return;
  }
  auto staged = platform::StagedFile::write(get_queue_path(), encode_persist(copy));
  int error = 0;
  if (auto* failed = std::get_if<int>(&staged)) {
    error = *failed;
  } else {
    std::lock_guard lock(queue_file_mutex);
    if (number < queue_file_snapshot) return;  // a later snapshot is in place; this one is dropped
    error = std::get<platform::StagedFile>(staged).commit();
    if (error == 0) queue_file_snapshot = number;
  }
  if (error != 0) write_log("task", "board persist failed: " + platform::os_error_text(error));
}

}  // namespace

TaskOutcome apply_task_report(Guarded<TaskBoard>& board_state, const nlohmann::json& data) {
  // Views of the report's texts: each is cut before anything keeps a copy of it.
  const std::string_view task_id_text = json::member<std::string_view>(data, "taskId").value_or("");
  const std::string_view event_text = json::member<std::string_view>(data, "event").value_or("");
  const std::string_view note_text = json::member<std::string_view>(data, "note").value_or("");
  if (task_id_text.empty() || event_text.empty()) return {};
  const std::string task_id = bounded(task_id_text);
  std::string kind = bounded(json::member<std::string_view>(data, "kind").value_or("?"));
  const std::string source = bounded(json::member<std::string_view>(data, "source").value_or("agent"));
  std::string event = bounded(event_text);
  std::string note = bounded(note_text);
  const std::string label = kind_label(kind);

  uint64_t now = get_now_ms();
  std::optional<TaskNotice> notice;
  bool ended = event == "done" || event == "failed";
  board_state.with([&](TaskBoard& board) {
    if (event == "start") {
      write_log("task", "[" + source + "] " + label + " 开始 " + note);
      auto it = board.active.find(task_id);
      if (it == board.active.end()) {
        make_room_for_task(board);
        board.active.emplace(task_id, TaskRec{task_id, kind, source, "running", std::move(note), now, now});
      } else {
        it->second = TaskRec{task_id, kind, source, "running", std::move(note), now, now};
      }
    } else if (event == "progress") {
      auto it = board.active.find(task_id);
      if (it != board.active.end()) {
        it->second.updated_ms = now;
        if (!note.empty()) it->second.note = std::move(note);
      }
    } else if (event == "done") {
      ++board.total_done;
      if (is_version_check_kind(kind)) {
        // Its note goes to the version checks (the handler routes it there).
      } else if (kind == kSelfTestKind) {
        std::string body = replace_all(note, "pong 往返", "连接正常 · 响应");
        notice = TaskNotice{"success", "链路自测通过", body.empty() ? "连接正常" : body};
      } else {
        notice = TaskNotice{"success", label + "完成", note.empty() ? "任务已完成" : note};
      }
      finish_task(board, task_id, "done", std::move(note), now);
    } else if (event == "failed") {
      ++board.total_failed;
      if (is_version_check_kind(kind))
        write_log("version", "check failed: " + note);
      else
        notice = TaskNotice{"warn", label + "失败", note.empty() ? "可重试；若反复失败请查看日志" : note};
      finish_task(board, task_id, "failed", std::move(note), now);
    }
    while (board.recent.size() > kRecentLimit) board.recent.pop_back();
    if (board.active.size() < kMaxActiveTasks) board.dropping = false;
  });

  if (ended) save_task_board(board_state);
  // The version checks read the whole note of their reports.
  std::string outcome_note = ended && is_version_check_kind(kind) ? std::string(note_text) : std::string();
  return TaskOutcome{std::move(kind), std::move(event), std::move(outcome_note), ended, std::move(notice)};
}

const json::Record<TaskRec>& json_record(const TaskRec*) {
  static const json::Record<TaskRec> record{
      "TaskRec",
      {json::field("task_id", &TaskRec::task_id), json::field("kind", &TaskRec::kind),
       json::field("source", &TaskRec::source), json::field("stage", &TaskRec::stage),
       json::field("note", &TaskRec::note), json::field("started_ms", &TaskRec::started_ms),
       json::field("updated_ms", &TaskRec::updated_ms)}};
  return record;
}

const json::Record<Persist>& json_record(const Persist*) {
  static const json::Record<Persist> record{
      "Persist",
      {json::field_or_default("total_done", &Persist::total_done),
       json::field_or_default("total_failed", &Persist::total_failed),
       json::field_or_default("recent", &Persist::recent)}};
  return record;
}

// Reads queue.json's text as one Persist record, all or nothing.
static std::optional<Persist> deserialize_persist(std::string_view text) {
  auto read = json::read<Persist>(text);
  if (auto* persist = std::get_if<Persist>(&read)) return std::move(*persist);
  return std::nullopt;
}

TaskBoard restore_task_board() {
  TaskBoard board;
  // What a process killed in the middle of a save left behind.
  platform::remove_stale_temp_files(get_queue_path());
  std::optional<std::string> text = platform::read_file(get_queue_path());
  if (!text || !is_valid_utf8(*text)) return board;
  std::optional<Persist> persist = deserialize_persist(*text);
  if (!persist) return board;
  if (persist->recent.size() > kRecentLimit) persist->recent.resize(kRecentLimit);
  for (TaskRec& rec : persist->recent) bound_record(rec);
  board.total_done = persist->total_done;
  board.total_failed = persist->total_failed;
  board.recent = std::move(persist->recent);
  write_log("task", "board restored: done=" + std::to_string(board.total_done) + " failed=" +
                        std::to_string(board.total_failed) + " recent=" + std::to_string(board.recent.size()));
  return board;
}
