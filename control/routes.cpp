#include "control/routes.hpp"

#include "control/start_body.hpp"

namespace varnwick::control {

Reply notFoundReply() { return jsonReply(R"({"error":true,"ok":false,"statusText":"错误：找不到页面"})"); }

bool runsAction(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const std::string_view action : {"/api/refresh-devices", "/api/start-server", "/api/stop-server",
                                        "/api/start-client", "/api/stop-client"}) {
    if (path == action) return true;
  }
  return false;
}

Routes::Routes(ControlState state, StaticFiles files, RoleActions actions)
    : state_(std::move(state)), files_(std::move(files)), actions_(std::move(actions)) {}

Reply Routes::handle(std::string_view method, std::string_view target, std::string_view body) const {
  // Paths are compared byte for byte: no decoding, no case folding, no trailing-slash leniency.
  const std::string_view path = target.substr(0, target.find('?'));
  const bool isGet = method == "GET";
  if (isGet && (path == "/" || path == "/logo.svg")) {
    if (auto file = files_ ? files_(path == "/" ? "/index.html" : path) : std::nullopt) {
      return {200, std::move(file->contentType), std::move(file->body)};
    }
    return notFoundReply();
  }
  const auto status = [this] { return jsonReply(buildStatusDocument(state_)); };
  if (path == "/api/status") return status();

  if (method != "POST") body = {};
  const auto run = [&](const auto& action) {
    if (action) action(state_);
    return status();
  };
  const auto start = [&](Role role, const auto& action, const auto& read) {
    if (!action) return status();
    const auto request = read(body);
    if (!request) return parameterErrorReply(role);
    if (auto started = action(state_, *request); !started)
      return refuseStart(state_, role, started.error().text);
    return status();
  };

  if (path == "/api/refresh-devices") return run(actions_.refreshDevices);
  if (path == "/api/start-server") return start(Role::share, actions_.startShare, readShareStart);
  if (path == "/api/stop-server") return run(actions_.stopShare);
  if (path == "/api/start-client") return start(Role::connect, actions_.startConnect, readConnectStart);
  if (path == "/api/stop-client") return run(actions_.stopConnect);
  return notFoundReply();
}

}  // namespace varnwick::control
