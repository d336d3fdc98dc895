// One local Android device that the adb tool lists in the state "device".
#pragma once

#include <string>

namespace varnwick::control {

struct DeviceEntry {
  std::string serial;  // never empty
  std::string model;   // "ADB Device" when the listing names none; may be empty
  bool selected = false;

  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

}  // namespace varnwick::control
