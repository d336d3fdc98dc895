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

void runToEnd(const std::string& program, const std::vector<std::string>& arguments) {
  testing::ProgramProcess process(program, arguments);
  const auto exit = process.waitForExit(std::chrono::seconds(60));
  if (!exit || !WIFEXITED(*exit) || WEXITSTATUS(*exit) != 0) {
    throw std::runtime_error(program + " failed: " + process.standardError());
  }
}

}  // namespace varnwick::bench
