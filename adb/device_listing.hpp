// Reading the listing that `adb devices -l` prints.
#pragma once

#include <string_view>
#include <vector>

#include "control/device_entry.hpp"

namespace varnwick::adb {

// The devices in the state "device", in the order of their lines, each with `selected` false.
// The first line is the tool's header and is dropped whatever it says; words are separated by
// runs of Unicode white space; the model is the rest of the first "model:" word, or
// "ADB Device" when there is none.
std::vector<control::DeviceEntry> parseDeviceListing(std::string_view text);

}  // namespace varnwick::adb
