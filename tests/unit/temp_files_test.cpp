// The temporary files of whole-file replacement, on every platform: staging and committing, and the
// removal of those that processes which no longer run left behind.
#include "platform/temp_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "temp_dir.h"
#include "test_child.h"

namespace fs = std::filesystem;

// Temporary files of replace_file left by killed processes go; nothing else does.
TEST(System, StaleTemporaryFilesOfDeadProcessesAreRemoved) {
  const TempDir temp;
  const fs::path& dir = temp.path;
  // The running one first, so that the ended one's id cannot come back as its.
  auto [running, running_error] = platform::spawn(test_child_options());
  ASSERT_TRUE(running) << running_error;
  auto [ended, ended_error] = platform::spawn(test_child_options(false));
  ASSERT_TRUE(ended) << ended_error;
  ASSERT_TRUE(ended->wait().ok);
  const std::string d = std::to_string(ended->id()), own = std::to_string(platform::current_process_id()),
                    other = std::to_string(running->id());
  const std::vector<std::pair<std::string, bool>> files = {
      {"queue.json." + d + ".0.tmp", false},      {"queue.json." + d + ".12.tmp", false},
      {"queue.json.999999996.0.tmp", false},      {"queue.json." + own + ".3.tmp", false},
      {"queue.json." + other + ".0.tmp", true},   {"queue.json", true},
      {"queue.json.tmp", true},                   {"queue.json.x.tmp", true},
      {"queue.json." + d + ".tmp", true},         {"queue.json.x" + d + ".0.tmp", true},
      {"queue.json." + d + ".0.tmp.bak", true},   {"config.json." + d + ".0.tmp", true},
      {"queue.jsonx." + d + ".0.tmp", true},
  };
  for (const auto& [name, kept] : files) std::ofstream(dir / name) << "x";
  platform::remove_stale_temp_files(dir / "queue.json");
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(dir / name), kept) << name;
  running->in.close();
  EXPECT_TRUE(running->wait().ok);
}
