// The adb server's device listings as a device tunnel shows them: only the tunnel's own device.
// Pure: it works on the listing's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnwick::share {

// The lines of `listing` (host:devices, devices-l and their tracked updates: one device a line,
// its serial first, then a tab or spaces) that describe the device `serial`, in order.
std::string ownDeviceLines(std::string_view listing, std::string_view serial);

// The transport id that a long listing (host:devices-l) gives the device `serial`.
std::optional<std::uint64_t> listedTransportId(std::string_view listing, std::string_view serial);

}  // namespace varnwick::share
