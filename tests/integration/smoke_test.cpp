#include <gtest/gtest.h>

#include "harness.h"

TEST(Executable, Exists) { EXPECT_TRUE(std::filesystem::exists(harness::service_exe())); }
