// Debian's real adb client, run to its end by the tests that reach a device through the road.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/program_process.hpp"

namespace varnwick::testing {

// Runs `adb ARGUMENTS` and returns what it printed, standard output then standard error.
inline std::string adbClient(const std::vector<std::string>& arguments) {
  ProgramProcess adb("/usr/bin/adb", arguments);
  const auto exit = adb.waitForExit(std::chrono::seconds(60));
  EXPECT_TRUE(exit.has_value()) << "adb did not finish";
  return adb.standardOutput() + adb.standardError();
}

}  // namespace varnwick::testing
