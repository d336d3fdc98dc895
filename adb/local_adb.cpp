#include "adb/local_adb.hpp"

#include "adb/device_listing.hpp"
#include "adb/utf8_text.hpp"

namespace varnwick::adb {

Result<void> startAdbServer(const AdbTool& tool) {
  auto run = runAdb(tool, {"start-server"});
  if (!run) return run.error();
  return {};
}

std::vector<control::DeviceEntry> refreshDevices(control::DeviceList& devices, const AdbTool& tool) {
  // A server that fails to start shows up as an empty or failing listing below.
  (void)runAdb(tool, {"start-server"});

  std::set<std::string> remembered;
  for (const auto& entry : devices.copy()) {
    if (entry.selected) remembered.insert(entry.serial);
  }

  std::vector<control::DeviceEntry> fresh;
  if (auto run = runAdb(tool, {"devices", "-l"}))
    fresh = parseDeviceListing(decodeUtf8Lossy(run->standardOutput));
  for (auto& entry : fresh) entry.selected = remembered.contains(entry.serial);

  devices.replace(fresh);
  return fresh;
}

void markSelection(control::DeviceList& devices, const std::set<std::string>& serials) {
  devices.markSelection(serials);
}

}  // namespace varnwick::adb
