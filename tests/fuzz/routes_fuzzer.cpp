// The control service's request handling without the sockets: raw bytes go through the same
// HTTP parser settings as the service, each complete request through the cross-site guard and
// the route table, with the role actions left empty. Every answer must be the one the route
// table names, and nothing may change the state.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "control/control_state.hpp"
#include "control/request_guard.hpp"
#include "control/routes.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace varnwick::control;

constexpr std::uint16_t servicePort = 8765;
constexpr std::string_view page = "<!doctype html><title>页面</title>";
constexpr std::string_view logo = "<svg/>";

const ControlState& state() {
  static const ControlState shared([] { return std::chrono::system_clock::time_point{}; });
  return shared;
}

const Routes& routes() {
  static const Routes table(
      state(),
      [](std::string_view path) -> std::optional<StaticFile> {
        if (path == "/index.html") return StaticFile{"text/html; charset=utf-8", std::string(page)};
        if (path == "/logo.svg") return StaticFile{"image/svg+xml", std::string(logo)};
        return std::nullopt;
      },
      RoleActions{});
  return table;
}

std::optional<std::string_view> headerOf(const http::fields& fields, std::string_view name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return found->value();
}

bool isOwnHost(std::string_view host) { return host == "127.0.0.1:8765" || host == "localhost:8765"; }

void checkRequest(const http::request<http::string_body>& request, const std::string& statusBefore) {
  const auto host = headerOf(request, "Host");
  const auto origin = headerOf(request, "Origin");
  const auto site = headerOf(request, "Sec-Fetch-Site");
  if (const auto refusal = refuseForeignRequest({host, origin, site}, servicePort)) {
    FUZZ_CHECK(refusal->status == 403);
    FUZZ_CHECK(nlohmann::json::parse(refusal->body)["statusText"] == "错误：拒绝访问");
    return;
  }
  // Let through only what is addressed to the service by name and comes from its own page.
  FUZZ_CHECK(host && isOwnHost(*host));
  FUZZ_CHECK(!origin || (origin->starts_with("http://") && isOwnHost(origin->substr(7))));
  FUZZ_CHECK(!site || *site == "same-origin" || *site == "none");

  const std::string_view method = request.method_string();
  const std::string_view target = request.target();
  const Reply reply = routes().handle(method, target, request.body());
  FUZZ_CHECK(reply.status == 200);

  const std::string_view path = target.substr(0, target.find('?'));
  const bool isApi = path == "/api/status" || path == "/api/refresh-devices" || path == "/api/start-server" ||
                     path == "/api/stop-server" || path == "/api/start-client" || path == "/api/stop-client";
  if (method == "GET" && path == "/") {
    FUZZ_CHECK(reply.body == page && reply.contentType == "text/html; charset=utf-8");
  } else if (method == "GET" && path == "/logo.svg") {
    FUZZ_CHECK(reply.body == logo);
  } else if (isApi) {
    FUZZ_CHECK(reply.contentType == jsonContentType);
    FUZZ_CHECK(reply.body == statusBefore);
  } else {
    FUZZ_CHECK(reply.body == notFoundReply().body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string statusBefore = buildStatusDocument(state());

  // Requests one after the other on one kept-alive connection, as the service reads them.
  while (!rest.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    parser.eager(true);
    beast::error_code error;
    while (!parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      if (error == http::error::need_more && used == 0) {
        // The client stopped sending: a body cut short is handled with what arrived.
        error = {};
        parser.put_eof(error);
        break;
      }
      if (error == http::error::need_more) error = {};
      if (error || used == 0) break;
    }
    const bool cutShort = error == http::error::partial_message && parser.is_header_done();
    if (error && !cutShort) break;
    if (!parser.is_done() && !cutShort) break;
    checkRequest(parser.get(), statusBefore);
    if (cutShort || !parser.get().keep_alive()) break;
  }

  // Nothing a request says changes the state when the actions are empty.
  FUZZ_CHECK(buildStatusDocument(state()) == statusBefore);
  return 0;
}
