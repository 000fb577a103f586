// config.json as the resident service's tray refresh reads it: opened again only after the file
// changed, seen from outside through inotify on the data folder.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

// Counts the openings of one file in a folder.
class OpenCounter {
 public:
  OpenCounter(const std::filesystem::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify");
  }
  ~OpenCounter() { ::close(fd_); }
  // The openings seen over `period`.
  size_t over(std::chrono::milliseconds period) {
    size_t opened = 0;
    const auto end = std::chrono::steady_clock::now() + period;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return opened;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->len > 0 && name_ == event->name) ++opened;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
  std::string name_;
};

TEST(ConfigReread, TheTrayRefreshReadsConfigOnlyAfterItChanged) {
  harness::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  const auto path = home.data_dir() / "config.json";
  std::ofstream(path) << "{\"defaultBrowser\": \"" << std::string(100'000, 'e') << "\"}";
  auto service = harness::start_service(home);
  std::this_thread::sleep_for(500ms);  // the first refresh has read it
  OpenCounter opens(home.data_dir(), "config.json");
  // The refresh runs every 5 s: at least one ran, and left the unchanged file alone.
  EXPECT_EQ(opens.over(6s), 0u);

  // Changed by hand (same size, another modification time): read at the next refresh.
  std::this_thread::sleep_for(20ms);
  std::ofstream(path) << "{\"defaultBrowser\": \"" << std::string(100'000, 'f') << "\"}";
  EXPECT_GE(opens.over(6s), 2u);  // the hand edit's own opening, then the refresh's
  EXPECT_TRUE(service->running());
}

}  // namespace
