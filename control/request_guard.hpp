// Keeps other web sites open in the user's browser from driving the control API: the service
// answers only requests addressed to itself by name and sent from its own page or a tool, and
// runs an action only for a request that another site's page cannot send unnoticed.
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
  // The route runs an action (every route but the page and the status document).
  bool changesState = false;
  // The Content-Type header names JSON: a page of another site can send that only after asking
  // the service's leave, which it never gives. A form or a plain fetch of such a page sends
  // text, and an older browser adds neither Origin nor Sec-Fetch-Site to it.
  bool jsonBody = false;
};

// Refused with 403 when Host is not 127.0.0.1:{port} or localhost:{port} (DNS rebinding), when an
// Origin or Sec-Fetch-Site header shows a request from another site, or when a request that
// changes the state has neither a JSON body type nor one of those headers to show its sender.
std::optional<Reply> refuseForeignRequest(const RequestOrigin& request, std::uint16_t port);

// True when a Content-Type value is application/json, parameters such as charset aside.
bool isJsonContentType(std::string_view value);

}  // namespace varnwick::control
