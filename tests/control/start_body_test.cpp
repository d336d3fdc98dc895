// How the start routes read their bodies and report a refused start.
#include "control/start_body.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "control/routes.hpp"

namespace varnwick::control {
namespace {

using nlohmann::json;

TEST(ParseStartBody, RefusesWhatIsNotOneJsonValue) {
  const std::string refused[] = {
      "",
      "not json",
      "{\"token\":",
      R"({"token":"a"} trailing)",
      R"({"token":"a"}{})",
      "// comment\n{}",
      std::string("{\"token\":\"\xff\"}"),
      std::string("{\"token\":\"ok\"}\xc3"),  // a cut multi-byte sequence after valid JSON
  };
  for (const auto& body : refused) EXPECT_FALSE(parseStartBody(body).has_value()) << body;
}

TEST(ParseStartBody, TakesAnyJsonValue) {
  const struct {
    std::string body;
    json value;
  } cases[] = {
      {R"({"token":"令牌","port":22000})", json{{"token", "令牌"}, {"port", 22000}}},
      {" \n{} ", json::object()},
      {"[1,2]", json::array({1, 2})},
      {"\"text\"", json("text")},
      {"null", json(nullptr)},
      {"0", json(0)},
  };
  // The values are compared as JSON, not as text, so white space around a body does not matter.
  // The parser reads 0 and 22000 as unsigned numbers while the expected ones are signed; nlohmann
  // compares the two kinds by value.
  for (const auto& c : cases) {
    const auto parsed = parseStartBody(c.body);
    // An assertion that ends the test, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.body;
    EXPECT_EQ(*parsed, c.value) << c.body;
  }
}

TEST(ReadToken, TakesAStringAsItIsAndAnythingElseAsEmpty) {
  const struct {
    const char* body;
    // A std::string rather than a C string, so that the expected token may hold a null character.
    // Its length of 8 is three bytes for each of the two Chinese characters, one for the null and
    // one for the x; without it the text would end at the null.
    std::string token;
  } cases[] = {
      {R"({"token":"abc"})", "abc"},
      {R"({"token":"  spaced  "})", "  spaced  "},
      {R"({"token":"令牌\u0000x"})", std::string("令牌\0x", 8)},
      {R"({"token":""})", ""},
      {R"({"token":123})", ""},
      {R"({"token":null})", ""},
      {R"({"token":["abc"]})", ""},
      {R"({"other":"abc"})", ""},
      {R"(["token","abc"])", ""},
      {R"("abc")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(readToken(json::parse(c.body)), c.token) << c.body;
}

// A wrong element is skipped without spoiling the rest: of the seven in the second case only "a"
// and "d" are strings. Repeats collapse in the set, so b, a, b gives two serials. A "selected"
// that is not an array gives the empty set, the same as a missing one.
TEST(ReadSelected, KeepsTheStringElementsAsASet) {
  using Set = std::set<std::string>;
  const struct {
    const char* body;
    Set serials;
  } cases[] = {
      {R"({"selected":["b","a","b"]})", Set{"a", "b"}},
      {R"({"selected":["a",1,null,{"x":"y"},["c"],"d",true]})", Set{"a", "d"}},
      {R"({"selected":[]})", Set{}},
      {R"({"selected":"a"})", Set{}},
      {R"({"selected":{"a":"b"}})", Set{}},
      {R"({"token":"t"})", Set{}},
      {R"([["a"]])", Set{}},
      {R"(7)", Set{}},
  };
  for (const auto& c : cases) EXPECT_EQ(readSelected(json::parse(c.body)), c.serials) << c.body;
}

// Zero stands for every refusal, so a typed 0 and a missing port look alike to the caller. The
// type counts as well as the value: 22000.0 is refused because it parses as a floating-point
// number, and 18446744073709551616, one more than 64 unsigned bits hold, is read as one too.
TEST(ReadPort, TakesOnlyAnIntegerOfSixteenBits) {
  const struct {
    const char* body;
    std::uint16_t port;
  } cases[] = {
      {R"({"port":22000})", 22000},
      {R"({"port":1})", 1},
      {R"({"port":65535})", 65535},
      {R"({"port":0})", 0},
      {R"({"port":"22000"})", 0},
      {R"({"port":-1})", 0},
      {R"({"port":22000.5})", 0},
      {R"({"port":22000.0})", 0},
      {R"({"port":65536})", 0},
      {R"({"port":70000})", 0},  // never reduced to 4464: a port the user did not type
      {R"({"port":18446744073709551616})", 0},
      {R"({"port":null})", 0},
      {R"({"port":true})", 0},
      {R"({"port":[22000]})", 0},
      {R"({"token":"t"})", 0},
      {R"([22000])", 0},
      {R"(22000)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(readPort(json::parse(c.body)), c.port) << c.body;
}

// Keys in ascending byte order, as in every JSON reply: the connect-mode key comes first.
TEST(ParameterErrorReply, NamesTheRoleStatusText) {
  const Reply share = parameterErrorReply(Role::share);
  EXPECT_EQ(share.status, 200u);
  EXPECT_EQ(share.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(share.body, R"({"error":true,"ok":false,"serverStatusText":"错误：参数无效"})");
  EXPECT_EQ(parameterErrorReply(Role::connect).body,
            R"({"clientStatusText":"错误：参数无效","error":true,"ok":false})");
}

TEST(RefuseStart, SetsTheRoleTextLogsTheBareReasonAndAnswersTheDocument) {
  // Run with the role stopped and running, since a refused start must leave the running flag as it
  // was.
  for (const bool running : {false, true}) {
    // The clock is fixed at the epoch, midnight UTC, which the log line shows as 08:00:00 in China
    // time. A new state for each round keeps the log at one line.
    const ControlState state([] { return std::chrono::system_clock::time_point{}; });
    state.setRunning(Role::connect, running);
    const Reply reply = refuseStart(state, Role::connect, "请输入有效的远程端口");

    EXPECT_EQ(state.statusText(Role::connect), "错误：请输入有效的远程端口");
    EXPECT_EQ(state.statusText(Role::share), "空闲");
    EXPECT_EQ(state.logLines(), std::vector<std::string>{"08:00:00 中国时间 | 请输入有效的远程端口"});
    EXPECT_EQ(state.isRunning(Role::connect), running);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    // The document is built again after the refusal, so the reply must already contain the new
    // status text and log line.
    EXPECT_EQ(reply.body, buildStatusDocument(state));
    EXPECT_NE(reply.body.find(R"("clientError":true)"), std::string::npos);
    EXPECT_NE(reply.body.find(R"("error":false)"), std::string::npos);
  }

  // The share role has its own state. Here "error" becomes true together with "serverError",
  // whereas the connect refusal above sets "clientError" and leaves "error" false.
  const ControlState state([] { return std::chrono::system_clock::time_point{}; });
  const Reply reply = refuseStart(state, Role::share, "共享模式已经运行");
  EXPECT_EQ(state.statusText(Role::share), "错误：共享模式已经运行");
  EXPECT_EQ(state.logLines(), std::vector<std::string>{"08:00:00 中国时间 | 共享模式已经运行"});
  EXPECT_NE(reply.body.find(R"("serverError":true)"), std::string::npos);
  EXPECT_NE(reply.body.find(R"("error":true)"), std::string::npos);
  EXPECT_NE(reply.body.find(R"("statusText":"错误：共享模式已经运行")"), std::string::npos);
}

// A start returns only its reason; the route makes of it the answer refuseStart gives, byte for
// byte, and leaves the other role as it was.
TEST(StartRoute, AnswersAStartsReasonAsTheRefusalOfItsRole) {
  const struct {
    const char* target;
    Role role;
    const char* body;
    const char* reason;
  } cases[] = {
      {"/api/start-server", Role::share, R"({"selected":["a"],"token":"t"})", "请先勾选要共享的设备"},
      {"/api/start-client", Role::connect, R"({"port":22000,"token":"t"})",
       "本机 ADB 入口不可用：端口已被占用"},
  };
  for (const auto& c : cases) {
    const auto atEight = [] { return std::chrono::system_clock::time_point{}; };
    const ControlState state(atEight);
    RoleActions actions;
    actions.startShare = [&](const ControlState&, const ShareStart&) -> Result<void> {
      return ErrorText{c.reason};
    };
    actions.startConnect = [&](const ControlState&, const ConnectStart&) -> Result<void> {
      return ErrorText{c.reason};
    };
    const Reply reply = Routes(state, {}, actions).handle("POST", c.target, c.body);

    const ControlState refused(atEight);
    EXPECT_EQ(reply.body, refuseStart(refused, c.role, c.reason).body) << c.target;
    EXPECT_EQ(reply.body, buildStatusDocument(state)) << c.target;
    EXPECT_EQ(state.logLines(), std::vector<std::string>{std::string("08:00:00 中国时间 | ") + c.reason});
    EXPECT_FALSE(state.isRunning(c.role));
    EXPECT_EQ(state.statusText(c.role == Role::share ? Role::connect : Role::share), "空闲");
  }
}

}  // namespace
}  // namespace varnwick::control
