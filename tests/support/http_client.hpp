// A plain blocking HTTP/1.1 client for tests that talk to a control service on loopback.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace varnwick::testing {

struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body{};
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::string body{};
  std::map<std::string, std::string> headers{};  // a "Host" here replaces the default one
};

// Sends one request on a fresh connection to 127.0.0.1:port and reads the answer. Throws on
// a connection failure.
HttpAnswer httpRequest(std::uint16_t port, const HttpCall& call);

// The usual shorthands: GET target, and POST target with a JSON body.
HttpAnswer httpGet(std::uint16_t port, const std::string& target);
HttpAnswer httpPost(std::uint16_t port, const std::string& target, const std::string& body);

}  // namespace varnwick::testing
