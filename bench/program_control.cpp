#include "bench/program_control.hpp"

#include <sys/wait.h>

#include <chrono>
#include <stdexcept>

#include "bench/road_paths.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::bench {

nlohmann::json postControl(const std::string& route, const nlohmann::json& body) {
  return nlohmann::json::parse(testing::httpPost(controlPort, route, body.dump()).body);
}

std::optional<std::string> loggedAfter(const std::string& prefix) {
  const auto document = nlohmann::json::parse(testing::httpGet(controlPort, "/api/status").body);
  std::optional<std::string> found;
  for (const auto& line : document["logs"]) {
    const auto text = line.get<std::string>();
    const auto bar = text.find(" | ");
    if (bar != std::string::npos && text.compare(bar + 3, prefix.size(), prefix) == 0) {
      found = text.substr(bar + 3 + prefix.size());
    }
  }
  return found;
}

int shareDevice(const std::string& serial, const std::string& token) {
  using namespace std::chrono_literals;
  nlohmann::json devices;
  const bool listed = testing::eventually(
      [&] {
        devices = postControl("/api/refresh-devices")["devices"];
        for (const auto& entry : devices) {
          if (entry["serial"] == serial) return true;
        }
        return false;
      },
      20s);
  if (!listed) throw std::runtime_error("the adb server never listed " + serial + ": " + devices.dump());
  const auto shared = postControl("/api/start-server", {{"token", token}, {"selected", {serial}}});
  if (shared["serverRunning"] != true) throw std::runtime_error("share mode did not start: " + shared.dump());
  std::optional<std::string> port;
  testing::eventually([&] { return (port = loggedAfter(serial + ": 远程端口 ")).has_value(); }, 20s);
  if (!port) throw std::runtime_error("the relay gave no remote port to " + serial);
  return std::stoi(*port);
}

void connectTo(int remotePort, const std::string& token) {
  const auto connected = postControl("/api/start-client", {{"token", token}, {"port", remotePort}});
  if (connected["clientRunning"] != true)
    throw std::runtime_error("connect mode did not start: " + connected.dump());
}

void stopRoles() {
  try {
    postControl("/api/stop-server");
    postControl("/api/stop-client");
  } catch (const std::exception&) {
    // The program is stopped by its owner either way.
  }
}

void runToEnd(const std::string& program, const std::vector<std::string>& arguments) {
  testing::ProgramProcess process(program, arguments);
  const auto exit = process.waitForExit(std::chrono::seconds(60));
  if (!exit || !WIFEXITED(*exit) || WEXITSTATUS(*exit) != 0) {
    throw std::runtime_error(program + " failed: " + process.standardError());
  }
}

}  // namespace varnwick::bench
