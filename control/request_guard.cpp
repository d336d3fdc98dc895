#include "control/request_guard.hpp"

#include <boost/beast/core/string.hpp>
#include <string>

namespace varnwick::control {

std::optional<Reply> refuseForeignRequest(const RequestOrigin& request, std::uint16_t port) {
  const std::string loopback = "127.0.0.1:" + std::to_string(port);
  const std::string localhost = "localhost:" + std::to_string(port);
  const auto isOwnHost = [&](std::string_view host) { return host == loopback || host == localhost; };

  bool allowed = request.host && isOwnHost(*request.host);
  if (request.origin) {
    std::string_view origin = *request.origin;
    allowed = allowed && origin.starts_with("http://") && isOwnHost(origin.substr(7));
  }
  if (request.secFetchSite) {
    allowed = allowed && (*request.secFetchSite == "same-origin" || *request.secFetchSite == "none");
  }
  if (request.changesState && !request.jsonBody && !request.origin && !request.secFetchSite) allowed = false;
  if (allowed) return std::nullopt;
  return jsonReply(R"({"error":true,"ok":false,"statusText":"错误：拒绝访问"})", 403);
}

bool isJsonContentType(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && blank(type.back())) type.remove_suffix(1);
  return boost::beast::iequals(type, "application/json");
}

}  // namespace varnwick::control
