// The relay's open-files limit shared out: every public connection needs a descriptor, the admin
// listener may take its cap, and a reserve stays for the listeners, the log and the odd file
// (a reload reads three). With a limit that cannot hold all of that, --max-connections is
// lowered to what fits, so that accept never fails for lack of a descriptor while the public
// limit still takes the connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "relay-server/server/relay_server.hpp"

namespace varnwick::relay_server {

// Descriptors kept back from both listeners.
inline constexpr std::size_t reservedDescriptors = 64;

// Raises the soft open-files limit to the hard one and fits the limits of `config` into it;
// the line to log when --max-connections had to be lowered.
std::optional<std::string> fitDescriptorBudget(RelayConfig& config);

}  // namespace varnwick::relay_server
