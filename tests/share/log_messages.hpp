// The activity log as the share-mode tests read it: the messages without their time stamps.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "control/control_state.hpp"

namespace varnwick::share {

inline std::vector<std::string> logMessages(const control::ControlState& state) {
  std::vector<std::string> messages;
  for (const auto& line : state.logLines()) messages.push_back(line.substr(line.find(" | ") + 3));
  return messages;
}

inline std::size_t countMessage(const control::ControlState& state, const std::string& message) {
  const auto messages = logMessages(state);
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

}  // namespace varnwick::share
