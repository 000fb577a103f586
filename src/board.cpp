/*
 * Gives the queue file's path under the data directory, returns each kind as its own label,
 * restores an empty board and turns every report into no notice.
 */
#include "board.h"
#include "log.h"
std::filesystem::path get_queue_path() { return get_data_dir() / "queue.json"; }
std::string kind_label(const std::string& kind) { return kind; }
TaskBoard restore_task_board() { return {}; }
std::optional<TaskNotice> apply_task_report(AppState&, const nlohmann::json&) { return std::nullopt; }
