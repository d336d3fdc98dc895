// Connect mode's start and stop: the refusals in their order, the local entry's life, and what a
// local client sees when the relay cannot be reached.
#include "connect/connect_mode.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <nlohmann/json.hpp>

#include "control/routes.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::connect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using control::Role;
using testing::eventually;

// Port 0 lets the system choose. The probe closes on return, so the port is known to be free only
// at that moment.
std::uint16_t freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// Probes by really connecting, so a successful probe is itself a local client of the entry until
// the socket closes on return.
bool acceptsConnections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

class ConnectModeTest : public ::testing::Test {
 protected:
  // A throw while stopping is a broken invariant: ending the test program is the right answer.
  ~ConnectModeTest() override {  // NOLINT(bugprone-exception-escape): see above
    stopConnectMode(state);
    // The accept thread holds the state and the port until it notices the stop.
    eventually([this] { return !acceptsConnections(entryPort); });
  }

  // Through the program's own start route, which reads the body and answers for the start.
  nlohmann::json start(std::string_view body) {
    control::RoleActions actions;
    actions.startConnect = [this](const control::ControlState& s, const control::ConnectStart& request) {
      return startConnectMode(s, request, settings);
    };
    return nlohmann::json::parse(
        control::Routes(state, {}, actions).handle("POST", "/api/start-client", body).body);
  }
  std::string lastLogMessage() const {
    const auto lines = state.logLines();
    if (lines.empty()) return {};
    return lines.back().substr(lines.back().find(" | ") + 3);
  }

  control::ControlState state;
  // Must be declared before `settings`, whose initializer reads it: members are initialised in
  // declaration order.
  std::uint16_t entryPort = freeLoopbackPort();
  // Nothing listens on port 1: every tunnel's relay connection is refused.
  ConnectSettings settings{relay::RelayEndpoint("127.0.0.1:1"),
                           tcp::endpoint(asio::ip::address_v4::loopback(), entryPort)};
};

struct Refusal {
  const char* body;
  const char* reason;
  friend void PrintTo(const Refusal& value, std::ostream* out) {
    *out << value.body << " -> " << value.reason;
  }
};

class ConnectModeRefusalTest : public ConnectModeTest, public ::testing::WithParamInterface<Refusal> {};

// The status text carries an error prefix and the log the bare reason, so both are checked. The
// final probe shows that a refusal leaves no entry open.
TEST_P(ConnectModeRefusalTest, RefusesWithItsReasonAndStaysStopped) {
  const auto reply = start(GetParam().body);

  EXPECT_EQ(reply["clientStatusText"], std::string("错误：") + GetParam().reason);
  EXPECT_EQ(reply["clientError"], true);
  EXPECT_EQ(reply["clientRunning"], false);
  EXPECT_EQ(lastLogMessage(), GetParam().reason);
  EXPECT_FALSE(state.isRunning(Role::connect));
  EXPECT_FALSE(acceptsConnections(entryPort));
}

INSTANTIATE_TEST_SUITE_P(Bodies, ConnectModeRefusalTest,
                         ::testing::Values(Refusal{R"({"token":"","port":22000})", "请输入访问令牌"},
                                           Refusal{R"({"port":22000})", "请输入访问令牌"},
                                           Refusal{R"([1,2])", "请输入访问令牌"},
                                           Refusal{R"({"token":"t"})", "请输入有效的远程端口"},
                                           Refusal{R"({"token":"t","port":0})", "请输入有效的远程端口"},
                                           Refusal{R"({"token":"t","port":"22000"})", "请输入有效的远程端口"},
                                           Refusal{R"({"token":"t","port":-1})", "请输入有效的远程端口"},
                                           Refusal{R"({"token":"t","port":22000.5})", "请输入有效的远程端口"},
                                           // Refused rather than cut to 16 bits (4464): that would dial a
                                           // port nobody asked for.
                                           Refusal{R"({"token":"t","port":70000})", "请输入有效的远程端口"}));

TEST_F(ConnectModeTest, BodyThatIsNotJsonChangesNothing) {
  for (const char* body : {"", "token=t&port=1", "\xff\xfe"}) {
    const auto reply = start(body);
    EXPECT_EQ(reply,
              nlohmann::json::parse(R"({"error":true,"ok":false,"clientStatusText":"错误：参数无效"})"));
  }
  EXPECT_EQ(state.statusText(Role::connect), "空闲");
  EXPECT_TRUE(state.logLines().empty());
}

TEST_F(ConnectModeTest, StartOpensTheEntryAndASecondStartIsRefused) {
  const auto started = start(R"({"token":"secret","port":22000})");
  EXPECT_EQ(started["clientRunning"], true);
  EXPECT_EQ(started["clientStatusText"], "连接模式运行中");
  // Read before the probe below, whose connection starts a tunnel that fails and may log a line of
  // its own. The text says 5038 whatever port the fixture's entry uses.
  EXPECT_EQ(lastLogMessage(), "远程端口 22000 已映射到本机 5038");
  EXPECT_TRUE(acceptsConnections(entryPort));

  // The second reply has an error text and yet clientRunning true: the refusal concerns the new
  // request and leaves the first run alone.
  const auto again = start(R"({"token":"secret","port":22001})");
  EXPECT_EQ(again["clientStatusText"], "错误：连接模式已经运行");
  EXPECT_EQ(again["clientRunning"], true);
  EXPECT_TRUE(state.isRunning(Role::connect));
}

TEST_F(ConnectModeTest, TakenEntryPortIsRefused) {
  asio::io_context io;
  // Binds and listens at once, and holds the port until the test body ends, before the fixture's
  // destructor waits for the port to go quiet.
  tcp::acceptor holder(io, settings.entry);

  const auto reply = start(R"({"token":"secret","port":22000})");
  const std::string text = reply["clientStatusText"];
  EXPECT_TRUE(text.starts_with("错误：本机 ADB 入口不可用：")) << text;
  // Only the fixed part is matched, since the error's number and wording depend on the system.
  EXPECT_NE(text.find("(os error "), std::string::npos) << text;
  EXPECT_EQ(reply["clientRunning"], false);
}

// No start comes first, yet the stop sets the status and writes its log line.
TEST_F(ConnectModeTest, StopIsUnconditional) {
  stopConnectMode(state);
  EXPECT_EQ(state.statusText(Role::connect), "连接模式已停止");
  EXPECT_EQ(lastLogMessage(), "远程设备连接已停止");
  EXPECT_FALSE(state.isRunning(Role::connect));
}

TEST_F(ConnectModeTest, StopClosesTheEntryAndAStartAfterItSucceedsOnceTheOldEntryIsGone) {
  start(R"({"token":"secret","port":22000})");
  stopConnectMode(state);
  EXPECT_TRUE(eventually([this] { return !acceptsConnections(entryPort); }));

  // Right after a stop the old accept thread may still hold the port for one idle period;
  // such a start is refused and a retry succeeds.
  EXPECT_TRUE(eventually([this] {
    const auto reply = start(R"({"token":"secret","port":22000})");
    if (reply["clientRunning"] == true) return true;
    const std::string text = reply["clientStatusText"];
    // While polling, the taken port is the one refusal allowed; another reason fails the test even
    // if a later try succeeds.
    EXPECT_TRUE(text.starts_with("错误：本机 ADB 入口不可用：")) << text;
    return false;
  }));
  EXPECT_TRUE(acceptsConnections(entryPort));
}

TEST_F(ConnectModeTest, RelayThatCannotBeReachedClosesTheLocalConnection) {
  start(R"({"token":"secret","port":22000})");

  asio::io_context io;
  tcp::socket client(io);
  client.connect(settings.entry);
  char byte = 0;
  boost::system::error_code error;
  // Blocks until the entry closes the connection. End of file means an orderly close; a reset
  // would give another error.
  asio::read(client, asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);

  // Polled, because the client may see the close before the log line is written.
  EXPECT_TRUE(eventually([this] { return lastLogMessage().starts_with("远程连接失败：IO error: "); }))
      << lastLogMessage();
  // A tunnel whose relay side never opened writes no closing line.
  for (const auto& line : state.logLines()) EXPECT_EQ(line.find("Varnwick 隧道已关闭"), std::string::npos);
}

}  // namespace
}  // namespace varnwick::connect
