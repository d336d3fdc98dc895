/*
 * Makes one blocking HTTP/1.1 exchange per call on a new loopback connection; failures to connect,
 * write or read are thrown. The GET and POST helpers only fill in the call.
 */
#include "tests/support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace varnwick::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

HttpAnswer httpRequest(std::uint16_t port, const HttpCall& call) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});

  http::request<http::string_body> request{http::string_to_verb(call.method), call.target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : call.headers) request.set(name, value);
  request.body() = call.body;
  // Sets Content-Length from the body; a POST without a body still gets a length of 0.
  if (!call.body.empty() || call.method == "POST") request.prepare_payload();
  http::write(socket, request);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer may state a Content-Length with no body after it; without the skip the read
  // would wait for those bytes.
  parser.skip(call.method == "HEAD");
  http::read(socket, buffer, parser);
  const auto& response = parser.get();

  HttpAnswer answer;
  answer.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Lower-case names let callers look up "content-type" however it was sent. A repeated field
    // keeps its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = std::string(field.value());
  }
  answer.body = response.body();
  return answer;
}

HttpAnswer httpGet(std::uint16_t port, const std::string& target) {
  return httpRequest(port, {.method = "GET", .target = target});
}

HttpAnswer httpPost(std::uint16_t port, const std::string& target, const std::string& body) {
  return httpRequest(
      port,
      {.method = "POST", .target = target, .body = body, .headers = {{"Content-Type", "application/json"}}});
}

}  // namespace varnwick::testing
