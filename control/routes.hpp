// The control service's route table: which path answers what, and the one dispatch point to
// the role actions that other modules own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_text.hpp"
#include "control/control_state.hpp"
#include "control/reply.hpp"
#include "control/start_request.hpp"

namespace varnwick::control {

// A file the service sends as it is: the page and its logo.
struct StaticFile {
  std::string contentType;
  std::string body;
};
using StaticFiles = std::function<std::optional<StaticFile>(std::string_view path)>;

// The actions behind the role routes. Each runs inside the request on the service's thread.
// A start gets the request read from the body as sent (empty for any method but POST); a body
// that is not JSON is answered with the role's parameter error and never reaches it. A start
// that refuses returns its reason, which becomes the role's error status. An action left empty
// answers the status document unchanged.
struct RoleActions {
  std::function<void(const ControlState&)> refreshDevices;
  std::function<Result<void>(const ControlState&, const ShareStart&)> startShare;
  std::function<void(const ControlState&)> stopShare;
  std::function<Result<void>(const ControlState&, const ConnectStart&)> startConnect;
  std::function<void(const ControlState&)> stopConnect;
};

class Routes {
 public:
  Routes(ControlState state, StaticFiles files, RoleActions actions);

  // `target` is the request target with any query; the body is looked at only for POST.
  Reply handle(std::string_view method, std::string_view target, std::string_view body) const;

 private:
  ControlState state_;
  StaticFiles files_;
  RoleActions actions_;
};

Reply notFoundReply();

// True when the target's path is that of a route that runs a role action: all but the page, its
// logo, the status document and paths that match nothing.
bool runsAction(std::string_view target);

}  // namespace varnwick::control
