// Which senders the control service answers: its own page and local tools, never another site.
#include "control/request_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnwick::control {
namespace {

using Header = std::optional<std::string_view>;

// Each row passes one combination of the three headers to refuseForeignRequest with port 8765. A
// good Host is required, while the other two may be absent. When several are present, all of them
// have to pass: the last row has the right Host and Origin and is still refused for "cross-site".
TEST(RequestGuard, AllowsTheOwnPageAndLocalToolsOnly) {
  const struct {
    // Empty braces mean the header was not sent, which is different from sending it empty: with a
    // good Host, no Origin is allowed but an Origin of "" is refused.
    Header host;
    Header origin;
    Header secFetchSite;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8765", {}, {}, true},
      {"localhost:8765", {}, {}, true},
      {"127.0.0.1:8765", "http://127.0.0.1:8765", {}, true},
      {"127.0.0.1:8765", "http://localhost:8765", {}, true},
      {"localhost:8765", "http://127.0.0.1:8765", "same-origin", true},
      {"127.0.0.1:8765", {}, "same-origin", true},
      {"127.0.0.1:8765", {}, "none", true},
      // DNS rebinding: a foreign name that resolves to loopback.
      {{}, {}, {}, false},
      {"evil.example:8765", {}, {}, false},
      {"127.0.0.1", {}, {}, false},
      {"localhost", {}, {}, false},
      {"127.0.0.1:8766", {}, {}, false},
      {"[::1]:8765", {}, {}, false},
      {"LOCALHOST:8765", {}, {}, false},
      {"127.0.0.1:8765 ", {}, {}, false},
      {"", {}, {}, false},
      // Cross-site requests from a page of another origin.
      {"127.0.0.1:8765", "http://evil.example", {}, false},
      {"127.0.0.1:8765", "null", {}, false},
      {"127.0.0.1:8765", "", {}, false},
      {"127.0.0.1:8765", "https://127.0.0.1:8765", {}, false},
      {"127.0.0.1:8765", "http://127.0.0.1:8766", {}, false},
      {"127.0.0.1:8765", "http://127.0.0.1:8765.evil.example", {}, false},
      {"127.0.0.1:8765", "http://127.0.0.1:8765/", {}, false},
      {"127.0.0.1:8765", {}, "cross-site", false},
      {"127.0.0.1:8765", {}, "same-site", false},
      {"127.0.0.1:8765", {}, "", false},
      {"127.0.0.1:8765", "http://127.0.0.1:8765", "cross-site", false},
  };
  for (const auto& c : cases) {
    // The function returns the refusal reply itself, so an empty optional means the request may go
    // on.
    const auto refusal = refuseForeignRequest({c.host, c.origin, c.secFetchSite}, 8765);
    const std::string described = std::string(c.host.value_or("(no Host)")) + " / " +
                                  std::string(c.origin.value_or("(no Origin)")) + " / " +
                                  std::string(c.secFetchSite.value_or("(no Sec-Fetch-Site)"));
    EXPECT_EQ(!refusal.has_value(), c.allowed) << described;
    if (refusal) {
      // The reply is the same whichever header caused the refusal.
      EXPECT_EQ(refusal->status, 403u);
      EXPECT_EQ(refusal->contentType, "application/json; charset=utf-8");
      EXPECT_EQ(refusal->body, R"({"error":true,"ok":false,"statusText":"错误：拒绝访问"})");
    }
  }
}

// A request that runs an action needs a JSON body type or the browser's word on its sender;
// the page and the status need neither.
TEST(RequestGuard, AnActionNeedsAJsonBodyOrTheSendersHeaders) {
  const struct {
    Header origin;
    Header secFetchSite;
    bool changesState;
    bool jsonBody;
    bool allowed;
  } cases[] = {
      {{}, {}, false, false, true},
      {{}, {}, true, true, true},
      {"http://127.0.0.1:8765", {}, true, false, true},
      {{}, "same-origin", true, false, true},
      {{}, "none", true, false, true},
      {{}, {}, true, false, false},
      {"http://evil.example", {}, true, true, false},
      {{}, "cross-site", true, true, false},
  };
  for (const auto& c : cases) {
    const auto refusal =
        refuseForeignRequest({"127.0.0.1:8765", c.origin, c.secFetchSite, c.changesState, c.jsonBody}, 8765);
    EXPECT_EQ(!refusal.has_value(), c.allowed)
        << c.origin.value_or("-") << " " << c.secFetchSite.value_or("-") << " " << c.changesState
        << c.jsonBody;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403u);
    }
  }
}

TEST(RequestGuard, ReadsTheJsonBodyTypeWhateverItsCaseAndParameters) {
  for (const char* json : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                           " application/json ;charset=UTF-8", "application/json\t"})
    EXPECT_TRUE(isJsonContentType(json)) << json;
  for (const char* other :
       {"", "text/plain", "application/jsonp", "application/json-seq", "application/x-json",
        "text/plain; application/json", "application/ json", "multipart/form-data"})
    EXPECT_FALSE(isJsonContentType(other)) << other;
}

TEST(RequestGuard, NamesTheServiceByTheGivenPort) {
  // Host and Origin may use different loopback names as long as both carry the given port.
  EXPECT_FALSE(refuseForeignRequest({"127.0.0.1:40123", "http://localhost:40123", "same-origin"}, 40123));
  // The Host that passes in the table above is refused here, because the port argument alone
  // decides which one is accepted.
  EXPECT_TRUE(refuseForeignRequest({"127.0.0.1:8765", {}, {}}, 40123));
}

}  // namespace
}  // namespace varnwick::control
