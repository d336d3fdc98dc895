// With no adb program reachable: the refresh empties the list, the server start fails.
#include <gtest/gtest.h>

#include "adb/local_adb.hpp"

namespace varnwick::adb {
namespace {

// An empty folder list leaves the tool no place to find adb in.
const AdbTool unreachable = AdbTool::inFolders({});

TEST(NoAdbReachable, StartAdbServerFailsWithTheProcessFacilityText) {
  const auto started = startAdbServer(unreachable);
  ASSERT_FALSE(started.has_value());
  // The system's text for ENOENT, which is error 2 on Linux.
  EXPECT_EQ(started.error().text, "No such file or directory (os error 2)");
}

TEST(NoAdbReachable, RefreshEmptiesTheListAndForgetsEverySelection) {
  control::DeviceList devices;
  // One entry starts out selected, so the test also shows that a selection does not keep an entry
  // in the list.
  devices.replace({{"abc", "Pixel_7", true}, {"def", "ADB Device", false}});
  EXPECT_TRUE(refreshDevices(devices, unreachable).empty());
  EXPECT_TRUE(devices.copy().empty());
}

TEST(MarkSelection, SelectsExactlyTheNamedSerials) {
  control::DeviceList devices;
  devices.replace({{"a", "A", true}, {"b", "B", false}, {"c", "C", false}});
  // Marking replaces the old selection instead of adding to it: "a" loses its mark, and "absent"
  // creates no entry.
  markSelection(devices, {"b", "c", "absent"});
  const std::vector<control::DeviceEntry> expected{{"a", "A", false}, {"b", "B", true}, {"c", "C", true}};
  EXPECT_EQ(devices.copy(), expected);
}

}  // namespace
}  // namespace varnwick::adb
