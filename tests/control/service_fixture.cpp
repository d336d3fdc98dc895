#include "tests/control/service_fixture.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace varnwick::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using control::ControlState;
using control::Role;

RunningService::RunningService(control::ServiceLimits limits)
    : state_([] { return std::chrono::system_clock::time_point{}; }) {
  // Every action leaves a mark in the state, so a request that should change nothing shows it.
  const auto record = [trace = trace_](std::string call) {
    std::lock_guard lock(trace->mutex);
    trace->trace.calls.push_back(std::move(call));
  };
  const auto recordStart = [trace = trace_](std::string call, const auto& request, auto requests) {
    std::lock_guard lock(trace->mutex);
    trace->trace.calls.push_back(std::move(call));
    (trace->trace.*requests).push_back(request);
  };
  control::RoleActions actions;
  actions.refreshDevices = [record](const ControlState& state) {
    record("refresh-devices");
    state.devices().replace({{"emulator-5554", "Pixel_7", false}});
  };
  actions.startShare = [recordStart](const ControlState& state,
                                     const control::ShareStart& request) -> Result<void> {
    recordStart("start-server", request, &ActionTrace::shareStarts);
    state.setRunning(Role::share, true);
    state.setStatusText(Role::share, "共享模式运行中");
    state.appendLog("started share mode");
    return {};
  };
  actions.stopShare = [record](const ControlState& state) {
    record("stop-server");
    state.setRunning(Role::share, false);
    state.setStatusText(Role::share, "共享模式已停止");
  };
  actions.startConnect = [recordStart](const ControlState& state,
                                       const control::ConnectStart& request) -> Result<void> {
    recordStart("start-client", request, &ActionTrace::connectStarts);
    state.setRunning(Role::connect, true);
    state.setStatusText(Role::connect, "连接模式运行中");
    state.appendLog("started connect mode");
    return {};
  };
  actions.stopConnect = [record](const ControlState& state) {
    record("stop-client");
    state.setRunning(Role::connect, false);
    state.setStatusText(Role::connect, "连接模式已停止");
  };
  control::StaticFiles files = [](std::string_view path) -> std::optional<control::StaticFile> {
    if (path == "/index.html") return control::StaticFile{"text/html; charset=utf-8", testPage};
    if (path == "/logo.svg") return control::StaticFile{"image/svg+xml", testLogo};
    return std::nullopt;
  };

  service_ = std::make_unique<control::ControlService>(control::Routes(state_, files, actions), limits);
  const auto opened = service_->open({asio::ip::address_v4::loopback(), 0});
  if (!opened) throw std::runtime_error("cannot open the control service: " + opened.error().text);
  port_ = opened->port();
  thread_ = std::thread([this] { service_->run(); });
}

RunningService::~RunningService() {
  // The thread sits in run() until the service is stopped, so joining first would wait forever.
  service_->stop();
  thread_.join();
}

ActionTrace RunningService::trace() const {
  std::lock_guard lock(trace_->mutex);
  return trace_->trace;
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::seconds readTimeout)
    : readTimeout_(readTimeout) {
  socket_.connect({asio::ip::address_v4::loopback(), port});
}

void RawConnection::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

// Uses the error_code form of write, so a peer that closes midway gives false where send would
// throw.
bool RawConnection::trySend(std::string_view bytes) {
  boost::system::error_code error;
  asio::write(socket_, asio::buffer(bytes), error);
  return !error;
}

// Ends only the sending direction; the response can still be read.
void RawConnection::shutdownSend() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }

RawConnection::Response RawConnection::readResponse(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(head);
  std::optional<boost::system::error_code> result;
  http::async_read(socket_, buffer_, parser,
                   [&](boost::system::error_code error, std::size_t) { result = error; });
  io_.restart();
  io_.run_for(readTimeout_);
  if (!result) {
    socket_.cancel();
    io_.restart();
    io_.run();
    throw std::runtime_error("no complete response within the read timeout");
  }
  if (*result) throw boost::system::system_error(*result);

  const auto& message = parser.get();
  Response response;
  response.status = message.result_int();
  response.contentType = std::string(message[http::field::content_type]);
  response.connection = std::string(message[http::field::connection]);
  if (const auto length = message.find(http::field::content_length); length != message.end()) {
    response.contentLength = std::stoull(std::string(length->value()));
  }
  response.body = message.body();
  return response;
}

// Reads on past any data still arriving until an error ends the stream, so unread response bytes
// do not count as an open connection. Running out of time gives false, as does any error other
// than end of stream or reset.
bool RawConnection::closedByPeer() {
  std::optional<boost::system::error_code> result;
  const auto readSome = [&](auto& self) -> void {
    socket_.async_read_some(buffer_.prepare(4096), [&, self](boost::system::error_code error, std::size_t n) {
      buffer_.commit(n);
      if (error) {
        result = error;
      } else {
        // The lambda cannot name itself, so it gets itself as an argument and starts the next read
        // from the handler of the last.
        self(self);
      }
    });
  };
  readSome(readSome);
  io_.restart();
  io_.run_for(readTimeout_);
  if (!result) {
    socket_.cancel();
    io_.restart();
    io_.run();
    return false;
  }
  return *result == asio::error::eof || *result == asio::error::connection_reset;
}

std::string requestText(std::string_view method, std::string_view target, std::uint16_t port,
                        std::string_view extraHeaders, std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  text += extraHeaders;
  // A POST carries its body as the page's does, unless the test names the type itself.
  const bool namesType = std::string(extraHeaders).find("Content-Type:") != std::string::npos;
  if (method == "POST" && !namesType) text += "Content-Type: application/json\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace varnwick::testing
