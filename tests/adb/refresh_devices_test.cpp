// The device list against the real adb server with an emulated device attached.
#include <gtest/gtest.h>

#include <algorithm>

#include "adb/local_adb.hpp"
#include "tests/support/emulated_device.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::adb {
namespace {

using testing::EmulatedDevice;
using testing::eventually;

std::optional<control::DeviceEntry> find(const std::vector<control::DeviceEntry>& list,
                                         const std::string& serial) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.serial == serial; });
  if (found == list.end()) return std::nullopt;
  return *found;
}

TEST(RefreshDevices, SelectionSurvivesRefreshesWhileListedAndIsForgottenWhenAbsent) {
  ASSERT_TRUE(startAdbServer().has_value());
  EmulatedDevice device({"emu_product", "Refresh_Model", "emu_device"});
  control::DeviceList devices;
  ASSERT_TRUE(device.attach().has_value());
  ASSERT_TRUE(eventually([&] { return find(refreshDevices(devices), device.serial()).has_value(); }));

  auto listed = find(devices.copy(), device.serial());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->model, "Refresh_Model");
  EXPECT_FALSE(listed->selected);

  markSelection(devices, {device.serial()});
  // Two rounds, because the second refresh starts from the list the first one wrote; the mark has
  // to be carried over each time.
  for (int refresh = 0; refresh < 2; ++refresh) {
    const auto returned = refreshDevices(devices);
    EXPECT_EQ(returned, devices.copy());
    const auto entry = find(returned, device.serial());
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->selected);
  }

  ASSERT_TRUE(device.detach().has_value());
  // The polling itself refreshes the list, so it ends with a refresh that no longer saw the
  // device. That refresh is the one that drops the mark.
  ASSERT_TRUE(eventually([&] { return !find(refreshDevices(devices), device.serial()).has_value(); }));

  ASSERT_TRUE(device.attach().has_value());
  ASSERT_TRUE(eventually([&] { return find(refreshDevices(devices), device.serial()).has_value(); }));
  // The same serial is back, yet it counts as a new, unselected entry.
  EXPECT_FALSE(find(devices.copy(), device.serial())->selected);
}

}  // namespace
}  // namespace varnwick::adb
