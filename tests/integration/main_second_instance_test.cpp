// A second copy of the resident service started while one runs: it goes through its start, finds
// the port taken and ends with 0; the first keeps serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(MainSecondInstance, EndsWithZeroWhileTheFirstKeepsServing) {
  harness::TempHome home;
  auto first = harness::start_service(home);
  const size_t first_log_size = home.read_log().size();

  harness::Process::Options o;
  o.env = home.env();
  harness::Process second(o);
  EXPECT_EQ(second.wait(20s), 0);
  const std::string later = home.read_log().substr(first_log_size);
  EXPECT_THAT(later, HasSubstr("] [tray] service v1.6.2 starting (tray mode)"));
  EXPECT_THAT(later, HasSubstr("] [tray] tray built (menu: status/queue/settings/quit)"));

  EXPECT_TRUE(first->running());
  auto client = harness::connect_when_up(5s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("{\"v\":1,\"type\":\"hello.ping\",\"id\":\"p1\"}\n"));
  auto reply = client->read_line(5s);
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, HasSubstr("\"hello.pong\""));
}
