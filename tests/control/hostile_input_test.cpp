// Hostile input to the real control service on loopback: malformed and oversized requests,
// invalid UTF-8, slow and abandoned clients, floods of connections, and other sites' requests
// under load. After each the state is as it was and the page and the status are still served.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/coroutine.hpp"
#include "control/start_body.hpp"
#include "tests/control/service_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::control {
namespace {

using namespace std::literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::httpGet;
using testing::httpRequest;
using testing::RawConnection;
using testing::requestText;
using testing::RunningService;

// Fills in every {port}, which is known only once a service runs. Text without the placeholder
// comes back unchanged, so a second call does no harm.
std::string withPort(std::string text, std::uint16_t port) {
  // Searching from the start again still ends, because the digits put in can't form a new
  // placeholder.
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

// The state as the page sees it before the hostile input; checked unchanged afterwards, with
// no role action run, and the page and the status still answered.
class Unchanged {
 public:
  // Build it before sending the hostile input, since the document is captured here. It keeps a
  // reference, so the service must outlive it.
  explicit Unchanged(const RunningService& service)
      : service_(service), before_(buildStatusDocument(service.state())) {}

  // Compares the state directly and then as served over HTTP. It fails if any action was recorded,
  // so tests whose requests do reach an action compare the document themselves.
  void check(const std::string& described) const {
    EXPECT_EQ(buildStatusDocument(service_.state()), before_) << described;
    // Catches an action that ran but left the document the same.
    EXPECT_TRUE(service_.trace().calls.empty()) << described;
    const auto page = httpGet(service_.port(), "/");
    EXPECT_EQ(page.status, 200u) << described;
    EXPECT_EQ(page.body, testing::testPage) << described;
    const auto status = httpGet(service_.port(), "/api/status");
    EXPECT_EQ(status.status, 200u) << described;
    EXPECT_EQ(status.body, before_) << described;
  }

 private:
  const RunningService& service_;
  std::string before_;
};

TEST(HostileInput, MalformedRequestsAreDroppedWithoutAnyAction) {
  // The sv suffix keeps the full length of the literals with an embedded NUL; as plain C strings
  // they would end there and send only a part.
  const std::string_view cases[] = {
      "GET\r\n\r\n"sv,
      "\r\n\r\n\r\n\r\n"sv,
      "GET /api/status\r\n\r\n"sv,
      "G(T /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"sv,
      "GET /api/status HTTP/1.1 extra\r\nHost: 127.0.0.1:{port}\r\n\r\n"sv,
      "GET /api/status HTTX/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"sv,
      "GET /api/st\x01tus HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"sv,
      "POST /api/stop-server\0 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"sv,
      "GET /api/status HTTP/1.1\r\nHost 127.0.0.1:{port}\r\n\r\n"sv,
      "GET /api/status HTTP/1.1\r\nHo st: 127.0.0.1:{port}\r\n\r\n"sv,
      "GET /api/status HTTP/1.1\r\n: empty name\r\n\r\n"sv,
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX: a\0"
      "b\r\n\r\n"sv,
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: abc\r\n\r\n{}"sv,
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: -1\r\n\r\n{}"sv,
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 99999999999999999999999\r\n\r\n"sv,
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"sv,
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n"sv,
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n"
      "fffffffffffffffffffff\r\n{}\r\n"sv,
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n"sv,
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: gzip, chunked, gzip\r\n\r\n"sv,
      "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03"sv,
  };
  for (const auto text : cases) {
    // A new service for each case, so a recorded action or a changed state points to the request
    // that caused it.
    const RunningService service;
    const Unchanged unchanged(service);
    const std::string request = withPort(std::string(text), service.port());
    RawConnection connection(service.port());
    connection.send(request);
    // Whatever it answers (a refusal at most), the service ends such a connection itself.
    EXPECT_TRUE(connection.closedByPeer()) << request;
    unchanged.check(request);
  }
}

// The bound covers the whole header block, not just a single field. The last case has 2000 short
// lines: 7 fixed bytes each plus 6890 digits make 20890 bytes, above 16384.
TEST(HostileInput, HeadersAbove16KiBAreDroppedAndJustBelowAreServed) {
  const RunningService service;
  const struct {
    std::string headers;
    bool served;
  } cases[] = {
      {"X-Big: " + std::string(64 * 1024, 'a') + "\r\n", false},
      {"X-Big: " + std::string(15 * 1024, 'a') + "\r\n", true},
      {[] {
         std::string many;
         for (int index = 0; index < 2000; ++index) many += "X-" + std::to_string(index) + ": v\r\n";
         return many;
       }(),
       false},
  };
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    const std::string request = requestText("POST", "/api/stop-server", service.port(), c.headers);
    // The service may close while the client is still writing, so a failed send is an accepted
    // outcome for the oversized cases and only the served one must go through in full.
    const bool sentAll = connection.trySend(request);
    if (c.served) {
      EXPECT_TRUE(sentAll);
      EXPECT_EQ(connection.readResponse().status, 200u);
    } else {
      EXPECT_TRUE(connection.closedByPeer()) << c.headers.size();
    }
  }
  // The one served request was a stop, which the fixture records; nothing else ran.
  EXPECT_EQ(service.trace().calls, std::vector<std::string>{"stop-server"});
  EXPECT_EQ(httpGet(service.port(), "/").body, testing::testPage);
}

// Lines that never end: the service stops taking them long before the client stops sending,
// instead of buffering all of it.
TEST(HostileInput, EndlessHeaderAndChunkLinesAreCutOff) {
  const RunningService service;
  const Unchanged unchanged(service);
  const std::string endless(32 * 1024 * 1024, 'e');
  const std::string head =
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) + "\r\n";
  const std::string lines[] = {
      head + "X-Endless: " + endless,
      head + "Transfer-Encoding: chunked\r\n\r\n1;" + endless,
      head + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n1;ext=" + endless,
  };
  for (const auto& line : lines) {
    RawConnection connection(service.port());
    EXPECT_FALSE(connection.trySend(line)) << line.substr(0, 120);
  }
  unchanged.check("endless lines");
}

TEST(HostileInput, AChunkedBodyOfTinyChunksIsCutOffAtTheBodyLimit) {
  const RunningService service;
  const Unchanged unchanged(service);
  std::string request =
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Two million one-byte chunks: past the 1 MiB body limit long before the end.
  for (int index = 0; index < 2 * 1024 * 1024; ++index) request += "1\r\n \r\n";
  request += "0\r\n\r\n";
  RawConnection connection(service.port());
  connection.trySend(request);
  const auto answer = connection.readResponse();
  EXPECT_EQ(answer.status, 413u);
  unchanged.check("tiny chunks");
}

TEST(HostileInput, InvalidUtf8BodiesCountAsEmpty) {
  const char* bodies[] = {
      "{\"token\":\"\xff\"}",
      "{\"token\":\"\xc0\xaf\"}",          // overlong "/"
      "{\"token\":\"\xed\xa0\x80\"}",      // a surrogate
      "{\"token\":\"\xf4\x90\x80\x80\"}",  // above U+10FFFF
      "{\"token\":\"t\"}\xe4\xb8",         // cut inside a character
      "\xef\xbb\xbf{\"token\":\"t\",\"x\":\"\x80\"}",
  };
  for (const char* body : bodies) {
    for (const auto& [target, refusal] :
         {std::pair{"/api/start-server", parameterErrorReply(Role::share).body},
          std::pair{"/api/start-client", parameterErrorReply(Role::connect).body}}) {
      const RunningService service;
      const std::string before = buildStatusDocument(service.state());
      const auto answer = testing::httpPost(service.port(), target, body);
      EXPECT_EQ(answer.status, 200u) << body;
      EXPECT_EQ(answer.body, refusal) << target << " " << body;
      EXPECT_TRUE(service.trace().calls.empty()) << body;
      EXPECT_EQ(buildStatusDocument(service.state()), before) << body;
      EXPECT_EQ(httpGet(service.port(), "/").body, testing::testPage);
    }
  }
}

TEST(HostileInput, ARequestSentByteByByteIsAnsweredWhileOthersAreServed) {
  const RunningService service;
  const std::string body = R"({"port":40001,"token":"t"})";
  const std::string request = requestText("POST", "/api/start-client", service.port(), "", body);
  RawConnection slow(service.port());
  for (std::size_t at = 0; at < request.size(); ++at) {
    slow.send(request.substr(at, 1));
    if (at % 16 == 0) {
      EXPECT_EQ(httpGet(service.port(), "/api/status").status, 200u) << at;
    }
  }
  const auto answer = slow.readResponse();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_NE(answer.body.find(R"("clientRunning":true)"), std::string::npos);
  EXPECT_EQ(service.trace().connectStarts, (std::vector<ConnectStart>{{"t", 40001}}));
}

TEST(HostileInput, AbandonedRequestsChangeNothing) {
  const RunningService service;
  const std::string before = buildStatusDocument(service.state());
  const std::string port = std::to_string(service.port());
  const std::string halves[] = {
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:" + port +
          "\r\nContent-Type: application/json\r\nContent-Len",
      "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:" + port +
          "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"token\":\"t\",",
      "POST /api/start-client HTTP/1.1\r\nHost: 127.0.0.1:" + port +
          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"tok",
      "POST /api/stop-server HTTP/1.",
  };
  for (int round = 0; round < 25; ++round) {
    for (const auto& half : halves) {
      RawConnection connection(service.port());
      connection.send(half);
      // Dropped mid-request, without a goodbye: the connection object goes out of scope.
    }
  }
  // The half-sent starts are handled with what arrived: not JSON, so answered with the role's
  // parameter error and never started. A sender that stops the same way but stays to read sees
  // that answer; the service handles requests one at a time as they arrive, the dropped ones first.
  for (const auto& [half, refusal] : {std::pair{halves[1], parameterErrorReply(Role::share).body},
                                      std::pair{halves[2], parameterErrorReply(Role::connect).body}}) {
    RawConnection connection(service.port());
    connection.send(half);
    connection.shutdownSend();
    EXPECT_EQ(connection.readResponse().body, refusal) << half;
  }
  EXPECT_TRUE(service.trace().calls.empty());
  EXPECT_EQ(buildStatusDocument(service.state()), before);
  EXPECT_EQ(httpGet(service.port(), "/").body, testing::testPage);
}

// Many sockets on one loop: each connects, optionally sends, and records how it ended.
class SocketCrowd {
 public:
  // Connecting only needs the system to accept the connection, so sockets above the service's
  // bound also succeed here and are closed afterwards. A connect that fails throws.
  explicit SocketCrowd(std::uint16_t port, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
      sockets_.push_back(std::make_unique<tcp::socket>(io_));
      sockets_.back()->connect({asio::ip::address_v4::loopback(), port});
    }
  }

  // How many of the sockets the peer closed within `wait` (an end of stream or a reset).
  std::size_t closedByPeerWithin(std::chrono::milliseconds wait) {
    std::size_t closed = 0;
    std::vector<std::array<char, 256>> buffers(sockets_.size());
    for (std::size_t index = 0; index < sockets_.size(); ++index) {
      sockets_[index]->async_read_some(
          asio::buffer(buffers[index]), [&closed](boost::system::error_code error, std::size_t) {
            if (error == asio::error::eof || error == asio::error::connection_reset) ++closed;
          });
    }
    io_.restart();
    io_.run_for(wait);
    for (auto& socket : sockets_) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
    io_.restart();
    io_.run();
    return closed;
  }

  void closeAll() {
    for (auto& socket : sockets_) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }

 private:
  // Declared before the sockets so that it is destroyed after them; they depend on it.
  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

TEST(HostileInput, ConnectionsAboveTheBoundAreClosedAtOnceAndServiceComesBack) {
  const RunningService service;
  const Unchanged unchanged(service);
  // Taken from the default limits, so the test follows a change of the bound.
  const std::size_t bound = ServiceLimits{}.maxConnections;
  constexpr std::size_t excess = 44;
  SocketCrowd crowd(service.port(), bound + excess);

  // The excess is closed at once; the others stay open until the read time-out (30 s).
  EXPECT_EQ(crowd.closedByPeerWithin(std::chrono::seconds(3)), excess);

  // Must come before the final check, whose own requests need free places.
  crowd.closeAll();
  // The places are given back as the service sees the crowd go.
  ASSERT_TRUE(testing::eventually([&] {
    // While the service is still full a request may fail with an exception; returning false makes
    // the wait try again.
    try {
      return httpGet(service.port(), "/api/status").status == 200u;
    } catch (const std::exception&) {
      return false;
    }
  }));
  unchanged.check("after a crowd of idle connections");
}

// One request on its own connection, run on a shared loop; the HTTP status, or 0 on failure.
asio::awaitable<void> requestOnce(std::uint16_t port, std::string text, unsigned& status, std::string& body) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connectError] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, awaitTuple);
  if (connectError) co_return;
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(text), awaitTuple);
  if (writeError) co_return;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [readError, read] = co_await http::async_read(socket, buffer, response, awaitTuple);
  if (readError) co_return;
  status = response.result_int();
  body = response.body();
}

TEST(HostileInput, OtherSitesAreRefusedUnderLoadWhileThePageIsServed) {
  const RunningService service;
  const std::uint16_t port = service.port();
  const std::string before = buildStatusDocument(service.state());
  const std::string start = R"({"port":40001,"selected":["a"],"token":"t"})";
  const struct {
    std::string text;
    unsigned status;
  } kinds[] = {
      {requestText("GET", "/", port), 200},
      {requestText("GET", "/api/status", port, "Sec-Fetch-Site: same-origin\r\n"), 200},
      {withPort("POST /api/start-server HTTP/1.1\r\nHost: attacker.example:{port}\r\nContent-Length: ",
                port) +
           std::to_string(start.size()) + "\r\n\r\n" + start,
       403},
      {withPort(
           "POST /api/start-client HTTP/1.1\r\nHost: 127.0.0.1.attacker.example:{port}\r\nContent-Length: ",
           port) +
           std::to_string(start.size()) + "\r\n\r\n" + start,
       403},
      {requestText("POST", "/api/start-server", port, "Origin: http://attacker.example\r\n", start), 403},
      {requestText("POST", "/api/stop-server", port, "Origin: http://localhost:{port}.attacker.example\r\n"),
       403},
      {requestText("POST", "/api/start-client", port, "Sec-Fetch-Site: cross-site\r\n", start), 403},
      {requestText("POST", "/api/refresh-devices", port, "Origin: null\r\n"), 403},
  };
  constexpr std::size_t perKind = 25;  // 200 requests at once, below the connection bound

  asio::io_context io;
  std::vector<unsigned> statuses(std::size(kinds) * perKind, 0);
  std::vector<std::string> bodies(statuses.size());
  for (std::size_t index = 0; index < statuses.size(); ++index) {
    asio::co_spawn(io,
                   requestOnce(port, withPort(kinds[index % std::size(kinds)].text, port), statuses[index],
                               bodies[index]),
                   asio::detached);
  }
  io.run();

  for (std::size_t index = 0; index < statuses.size(); ++index) {
    const auto& kind = kinds[index % std::size(kinds)];
    EXPECT_EQ(statuses[index], kind.status) << kind.text;
    if (kind.status == 403) {
      EXPECT_EQ(bodies[index], R"({"error":true,"ok":false,"statusText":"错误：拒绝访问"})");
    }
  }
  EXPECT_TRUE(service.trace().calls.empty());
  EXPECT_EQ(buildStatusDocument(service.state()), before);
  EXPECT_EQ(httpGet(port, "/").body, testing::testPage);
}

}  // namespace
}  // namespace varnwick::control
