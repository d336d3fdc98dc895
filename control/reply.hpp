// What the control service sends back for one request.
#pragma once

#include <string>

namespace varnwick::control {

struct Reply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

inline constexpr const char* jsonContentType = "application/json; charset=utf-8";

inline Reply jsonReply(std::string body, unsigned status = 200) {
  return {status, jsonContentType, std::move(body)};
}

}  // namespace varnwick::control
