// A real control service on an ephemeral loopback port, with role actions that leave a trace
// in the state, and a raw socket client for requests the ordinary client cannot send. The
// starts always start: what they were asked is in the trace.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/control_state.hpp"
#include "control/http_service.hpp"
#include "control/routes.hpp"
#include "control/start_request.hpp"

namespace varnwick::testing {

inline constexpr const char* testPage = "<!doctype html><title>页面</title>";
// The header the page's requests carry with their JSON bodies.
inline const std::map<std::string, std::string> jsonBody = {{"Content-Type", "application/json"}};
inline constexpr const char* testLogo = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// What the role actions saw: each route's calls in order, and the requests the starts received.
struct ActionTrace {
  std::vector<std::string> calls;
  std::vector<control::ShareStart> shareStarts;
  std::vector<control::ConnectStart> connectStarts;
};

class RunningService {
 public:
  explicit RunningService(control::ServiceLimits limits = {});
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  std::uint16_t port() const { return port_; }
  const control::ControlState& state() const { return state_; }
  // A copy of what the actions have seen so far.
  ActionTrace trace() const;

 private:
  control::ControlState state_;
  struct SharedTrace {
    std::mutex mutex;
    ActionTrace trace;
  };
  std::shared_ptr<SharedTrace> trace_ = std::make_shared<SharedTrace>();
  std::unique_ptr<control::ControlService> service_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// One TCP connection to 127.0.0.1:port driven byte by byte. Every read gives up after
// `readTimeout`, so a service that never answers fails the test instead of hanging it.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::seconds readTimeout = std::chrono::seconds(10));

  void send(std::string_view bytes);
  // Sends as much of `bytes` as the peer takes; false once it stopped taking them.
  bool trySend(std::string_view bytes);
  void shutdownSend();

  struct Response {
    unsigned status = 0;
    std::string contentType;
    std::string connection;
    std::optional<std::uint64_t> contentLength;
    std::string body;
  };
  // Reads one response; the `head` flag tells the parser the request was HEAD.
  Response readResponse(bool head = false);
  // True when the service closed the connection (end of stream or reset) before the timeout.
  bool closedByPeer();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;  // bytes read past the end of the previous response
  std::chrono::seconds readTimeout_;
};

// "GET {target} HTTP/1.1" with the service's own Host and the given extra header lines; a POST
// also says its body is JSON unless the extra lines name a Content-Type.
std::string requestText(std::string_view method, std::string_view target, std::uint16_t port,
                        std::string_view extraHeaders = {}, std::string_view body = {});

}  // namespace varnwick::testing
