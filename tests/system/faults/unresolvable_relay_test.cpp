// A relay host that does not resolve, through the library on ephemeral ports: every role logs
// the failure in its own words and none of them brings anything down.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <future>
#include <thread>

#include "connect/client_tunnel.hpp"
#include "share/agent_link.hpp"
#include "share/device_tunnel.hpp"
#include "tests/support/echo_server.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::faults {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using control::Role;
using namespace std::chrono_literals;
using testing::eventually;

// The .invalid top-level domain is reserved so that no name under it ever resolves. All three
// tests therefore fail at the name lookup, before there is any connection to a relay.
const relay::RelayEndpoint nowhere("no-such-host.invalid:443");

// Cuts the stamp off by skipping past the three characters of " | ", so each log line must hold
// that separator. It matches a prefix because the error's own words follow and differ between
// systems.
int countLogged(const control::ControlState& state, const std::string& prefix) {
  int count = 0;
  for (const auto& line : state.logLines()) count += line.substr(line.find(" | ") + 3).starts_with(prefix);
  return count;
}

std::string logText(const control::ControlState& state) {
  std::string text;
  for (const auto& line : state.logLines()) text += "  " + line + "\n";
  return text;
}

// Runs `body` on a thread of its own; true if it returned within `timeout`.
template <class Body>
bool returnsWithin(Body body, std::chrono::milliseconds timeout,
                   const std::function<void()>& meanwhile = {}) {
  // The promise is shared because a worker that overruns is detached and may call set_value after
  // this function has returned. A promise on this stack would be gone by then.
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread worker([body = std::move(body), finished]() mutable {
    body();
    finished->set_value();
  });
  // Runs on the caller's thread before the wait begins, so the timeout counts from the end of
  // `meanwhile`, not from the start of the body.
  if (meanwhile) meanwhile();
  if (done.wait_for(timeout) != std::future_status::ready) {
    worker.detach();  // reported by the caller; the body holds copies only
    return false;
  }
  worker.join();
  return true;
}

TEST(UnresolvableRelayTest, AgentLinkRetriesWithOneLinePerAttemptAndEndsWithTheStop) {
  // The bodies capture copies of the state while the test reads the log through this one, so the
  // checks rely on copies sharing one log.
  const control::ControlState state;
  state.setRunning(Role::share, true);
  const auto run = state.beginRun(Role::share);
  testing::EchoServer adbServer;
  const auto ended = returnsWithin(
      [state, run, adb = adbServer.endpoint()] {
        share::runAgentLink("device-9", "Pixel_7", "token", state, {nowhere, adb, {}}, run);
      },
      20s,
      [&] {
        // A second failure line can only come from a second attempt, so two lines show that the
        // link retries.
        EXPECT_TRUE(
            eventually([&] { return countLogged(state, "device-9: 中继连接失败：IO error: ") >= 2; }, 10s))
            << logText(state);
        // The stop comes from the test's thread while the link is still retrying. The 20 seconds
        // given to the link to end start after it.
        state.setRunning(Role::share, false);
        state.endRun(Role::share);
      });
  EXPECT_TRUE(ended) << "the link did not end after the stop\n" << logText(state);
  EXPECT_EQ(countLogged(state, "device-9: 已上线中继"), 0);
  std::cout << logText(state);
}

TEST(UnresolvableRelayTest, ClientTunnelLogsTheFailureAndClosesTheLocalConnection) {
  const control::ControlState state;
  asio::io_context io;
  tcp::acceptor entry(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket local(io);
  // Connecting before accept() works on one thread because the listening socket's backlog
  // completes the connection.
  local.connect(entry.local_endpoint());
  tcp::socket accepted = entry.accept();

  // release() gives up the socket's handle, so `accepted` no longer closes it. The end of stream
  // read below must then come from the tunnel.
  const auto ended = returnsWithin(
      [state, handle = accepted.release()] {
        connect::runClientTunnel(handle, {nowhere, "token", 40001}, state);
      },
      20s);
  EXPECT_TRUE(ended) << logText(state);
  char byte = 0;
  boost::system::error_code error;
  asio::read(local, asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof) << "the local connection was not closed";
  EXPECT_EQ(countLogged(state, "远程连接失败：IO error: "), 1) << logText(state);
  EXPECT_EQ(state.logLines().size(), 1u) << logText(state);
}

TEST(UnresolvableRelayTest, DeviceTunnelLogsTheFailureWithoutTouchingTheAdbServer) {
  const control::ControlState state;
  testing::EchoServer adbServer;
  const auto ended = returnsWithin(
      [state, adb = adbServer.endpoint()] {
        share::runDeviceTunnel("device-9", "c1", "token", state, {nowhere, adb, {}});
      },
      20s);
  EXPECT_TRUE(ended) << logText(state);
  EXPECT_EQ(countLogged(state, "device-9: 隧道连接失败：IO error: "), 1) << logText(state);
  EXPECT_EQ(state.logLines().size(), 1u) << logText(state);
  // Zero accepted connections show that the tunnel reaches for the relay first and leaves the ADB
  // server alone when that fails.
  EXPECT_EQ(adbServer.accepted(), 0);
}

}  // namespace
}  // namespace varnwick::faults
