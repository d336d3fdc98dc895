// Connections to the control service: slow and idle clients never hold back the others.
#include <gtest/gtest.h>

#include <string>

#include "tests/control/service_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::control {
namespace {

using testing::httpGet;
using testing::RawConnection;
using testing::requestText;
using testing::RunningService;

TEST(StalledClient, AHalfSentHeaderDoesNotBlockAnotherClient) {
  const RunningService service;
  RawConnection stalled(service.port());
  stalled.send("POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
               "\r\nCont");

  const auto answer = httpGet(service.port(), "/api/status");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, buildStatusDocument(service.state()));
  EXPECT_TRUE(service.trace().calls.empty());
}

// The header promises 40 bytes but only 13 follow, so the body stays incomplete while the
// connection is open.
TEST(StalledClient, AHalfSentBodyDoesNotBlockAnotherClientAndIsNotActedOn) {
  const RunningService service;
  RawConnection stalled(service.port());
  stalled.send("POST /api/start-client HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
               "\r\nContent-Length: 40\r\n\r\n{\"token\":\"t\",");

  EXPECT_EQ(httpGet(service.port(), "/api/status").status, 200u);
  const auto stop = testing::httpPost(service.port(), "/api/stop-server", "");
  EXPECT_EQ(stop.status, 200u);
  // The stop from the second client is the only call. A start-client entry would mean that the
  // partial body had been acted on.
  EXPECT_EQ(service.trace().calls, std::vector<std::string>{"stop-server"});
}

// Two kinds of idle client are held open at once: one that was already answered and may send more,
// and one that never sent a byte.
TEST(StalledClient, AnIdleKeptAliveConnectionDoesNotBlockAnotherClient) {
  const RunningService service;
  RawConnection idle(service.port());
  idle.send(requestText("GET", "/api/status", service.port()));
  EXPECT_EQ(idle.readResponse().status, 200u);
  RawConnection silent(service.port());  // connected, never says anything

  EXPECT_EQ(httpGet(service.port(), "/api/status").status, 200u);
  EXPECT_EQ(testing::httpPost(service.port(), "/api/stop-client", "").status, 200u);

  // The kept-alive connection still serves its client afterwards.
  idle.send(requestText("GET", "/api/status?again", service.port()));
  const auto again = idle.readResponse();
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, buildStatusDocument(service.state()));
}

// The time limit has to cover each stage at which a client can fall silent: before the first byte,
// within a header, and between two requests on a kept-alive connection.
TEST(StalledClient, IsDroppedWhenTheReadTimeOutRunsOut) {
  const RunningService service({.readTimeout = std::chrono::milliseconds(200)});
  RawConnection silent(service.port());
  RawConnection halfHeader(service.port());
  halfHeader.send("GET /api/status HTTP/1.1\r\n");
  RawConnection idleAfterAnswer(service.port());
  idleAfterAnswer.send(requestText("GET", "/api/status", service.port()));
  EXPECT_EQ(idleAfterAnswer.readResponse().status, 200u);

  // Each check waits up to RawConnection's default of ten seconds, far longer than the 200 ms
  // limit. It proves that the service closes the connection, not exactly when.
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(halfHeader.closedByPeer());
  EXPECT_TRUE(idleAfterAnswer.closedByPeer());
}

TEST(Connection, ServesSeveralRequestsOnOneKeptAliveConnectionInOrder) {
  const RunningService service;
  RawConnection connection(service.port());
  // Sent back to back before reading anything: answered one after the other, in order.
  connection.send(requestText("POST", "/api/stop-server", service.port()) +
                  requestText("GET", "/nowhere", service.port()) +
                  requestText("POST", "/api/start-client", service.port(), "", R"({"port":1,"token":"t"})"));
  // One read from the socket may bring in several responses. RawConnection keeps the surplus in
  // its buffer, so each readResponse call returns the next response in turn.
  EXPECT_NE(connection.readResponse().body.find(R"("serverStatusText":"共享模式已停止")"), std::string::npos);
  EXPECT_EQ(connection.readResponse().body, R"({"error":true,"ok":false,"statusText":"错误：找不到页面"})");
  EXPECT_NE(connection.readResponse().body.find(R"("clientRunning":true)"), std::string::npos);
  // The unknown path in the middle gets its reply without leaving an entry.
  EXPECT_EQ(service.trace().calls, (std::vector<std::string>{"stop-server", "start-client"}));
}

TEST(Connection, AnswersConnectionCloseAndClosesAfterwards) {
  const RunningService service;
  RawConnection connection(service.port());
  connection.send(requestText("GET", "/api/status", service.port(), "Connection: close\r\n"));
  const auto answer = connection.readResponse();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.connection, "close");
  // The "close" header alone is not enough; the service must also end the connection, which
  // HTTP/1.1 would otherwise keep open.
  EXPECT_TRUE(connection.closedByPeer());
}

TEST(Connection, SendsContinueBeforeReadingAnExpectedBody) {
  const RunningService service;
  RawConnection connection(service.port());
  connection.send("POST /api/start-client HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                  "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 22\r\n\r\n");
  EXPECT_EQ(connection.readResponse().status, 100u);
  connection.send(R"({"port":1,"token":"t"})");
  EXPECT_EQ(connection.readResponse().status, 200u);
  EXPECT_EQ(service.trace().calls, std::vector<std::string>{"start-client"});
}

TEST(Connection, HandlesABodyCutShortWithWhatArrived) {
  const RunningService service;
  RawConnection connection(service.port());
  connection.send("POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                  "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"token\":\"t\"}");
  connection.shutdownSend();
  const auto answer = connection.readResponse();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.connection, "close");
  const auto trace = service.trace();
  EXPECT_EQ(trace.shareStarts, (std::vector<ShareStart>{{"t", {}}}));
}

TEST(Connection, DropsAClientThatSpeaksNoHttpAndServesTheNext) {
  const RunningService service;
  RawConnection garbage(service.port());
  garbage.send("\x16\x03\x01\x02\x00garbage that is not a request line\r\n\r\n");
  EXPECT_TRUE(garbage.closedByPeer());
  // A client that cannot be understood costs only its own connection; the service goes on
  // accepting others.
  EXPECT_EQ(httpGet(service.port(), "/api/status").status, 200u);
}

TEST(ControlService, ReportsATakenPortWithTheSystemText) {
  const RunningService first;
  // Empty actions and files are enough here, because this service is never run and so never
  // handles a request.
  ControlService second(Routes(ControlState{}, {}, {}));
  const auto opened = second.open({boost::asio::ip::address_v4::loopback(), first.port()});
  ASSERT_FALSE(opened.has_value());
  // 98 is the Linux number for an address in use, so the expected text is tied to that platform.
  EXPECT_EQ(opened.error().text, "Address already in use (os error 98)");
  EXPECT_EQ(httpGet(first.port(), "/api/status").status, 200u);
}

}  // namespace
}  // namespace varnwick::control
