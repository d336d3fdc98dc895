// The local ADB server and the device list: what the control service's refresh and the
// share-mode start do with the adb tool.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "adb/adb_tool.hpp"
#include "control/control_state.hpp"

namespace varnwick::adb {

// Runs `adb start-server` and waits for it. Its exit code and output are ignored; the error
// is the process facility's text when `adb` cannot be run at all.
Result<void> startAdbServer(const AdbTool& tool = AdbTool());

// Brings the stored list up to date with the ADB server and returns a copy of the new list.
// A device keeps its tick only if it was ticked and listed just before this refresh; when
// `adb` cannot be run the list becomes empty. Never holds the list's lock while `adb` runs.
std::vector<control::DeviceEntry> refreshDevices(control::DeviceList& devices,
                                                 const AdbTool& tool = AdbTool());

// Every stored entry becomes selected exactly when its serial is in `serials`.
void markSelection(control::DeviceList& devices, const std::set<std::string>& serials);

}  // namespace varnwick::adb
