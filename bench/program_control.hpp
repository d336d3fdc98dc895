// What the bench drivers say to the program they run (its control service on controlPort) and to
// the helper programs they run to the end.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace varnwick::bench {

// POSTs `body` to `route` of the program's control service and returns its JSON answer.
nlohmann::json postControl(const std::string& route, const nlohmann::json& body = nlohmann::json::object());

// The text after " | " of the newest log line that starts with `prefix`, or nothing.
std::optional<std::string> loggedAfter(const std::string& prefix);

// Has the program share `serial` once its adb server lists it, with `token`; returns the remote
// port the relay gave the device. Throws when a step fails.
int shareDevice(const std::string& serial, const std::string& token);
// Has the program connect to the relay's `remotePort` with `token`. Throws when it does not start.
void connectTo(int remotePort, const std::string& token);
// Stops both roles of the program, whose process is ended by its owner either way.
void stopRoles();

// Runs `program` with `arguments` and waits for it (a minute at most); throws unless it exits 0.
void runToEnd(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace varnwick::bench
