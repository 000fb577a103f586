// The built service executable is where the integration tests look for it.
#include <gtest/gtest.h>

#include "harness.h"

TEST(Executable, Exists) { EXPECT_TRUE(std::filesystem::exists(harness::service_exe())); }
