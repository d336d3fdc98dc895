// Keeps other web sites open in the user's browser from driving the control API: the service
// answers only requests addressed to itself by name and sent from its own page or a tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "control/reply.hpp"

namespace varnwick::control {

struct RequestOrigin {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> secFetchSite;
};

// Refused with 403 when Host is not 127.0.0.1:{port} or localhost:{port} (DNS rebinding), or an
// Origin or Sec-Fetch-Site header shows a request from another site.
std::optional<Reply> refuseForeignRequest(const RequestOrigin& request, std::uint16_t port);

}  // namespace varnwick::control
