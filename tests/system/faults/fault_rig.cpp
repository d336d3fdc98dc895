#include "tests/system/faults/fault_rig.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adb/local_adb.hpp"
#include "tests/support/http_client.hpp"

namespace varnwick::faults {

namespace asio = boost::asio;
using testing::eventually;

nlohmann::json post(const std::string& route, const nlohmann::json& body) {
  return nlohmann::json::parse(testing::httpPost(controlPort, route, body.dump()).body);
}

nlohmann::json status() { return nlohmann::json::parse(testing::httpGet(controlPort, "/api/status").body); }

std::vector<std::string> logMessages() {
  std::vector<std::string> messages;
  const auto document = status();
  for (const auto& line : document["logs"]) {
    const auto text = line.get<std::string>();
    const auto separator = text.find(" | ");
    messages.push_back(separator == std::string::npos ? text : text.substr(separator + 3));
  }
  return messages;
}

int countLogged(const std::string& prefix) {
  int count = 0;
  for (const auto& message : logMessages()) count += message.starts_with(prefix);
  return count;
}

tcp::socket openShellCat(asio::io_context& io, const std::string& serial) {
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), entryPort});
  EXPECT_TRUE(adbRequest(socket, "host:transport:" + serial));
  EXPECT_TRUE(adbRequest(socket, "shell:cat"));
  return socket;
}

namespace {

// Waits for the socket to become readable; false after the deadline.
bool readable(tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd waiting{socket.native_handle(), POLLIN, 0};
  return ::poll(&waiting, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

std::string receiveExactly(tcp::socket& socket, std::size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string data;
  while (data.size() < size) {
    if (!readable(socket, deadline)) break;
    char chunk[4096];
    boost::system::error_code error;
    const auto count =
        socket.read_some(asio::buffer(chunk, std::min(sizeof chunk, size - data.size())), error);
    if (error) break;
    data.append(chunk, count);
  }
  return data;
}

bool echoes(tcp::socket& socket, const std::string& text, std::chrono::milliseconds timeout) {
  boost::system::error_code error;
  asio::write(socket, asio::buffer(text), error);
  return !error && receiveExactly(socket, text.size(), timeout) == text;
}

bool seesEnd(tcp::socket& socket, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!readable(socket, deadline)) return false;
    char chunk[4096];
    boost::system::error_code error;
    socket.read_some(asio::buffer(chunk), error);
    if (error) return true;  // end of stream or reset
  }
}

void resetConnection(tcp::socket& socket) {
  socket.set_option(asio::socket_base::linger(true, 0));
  socket.close();
}

namespace {

// Whether the process `pid` is the one listening on 127.0.0.1:port: the machine may run other
// copies of the program, and a test must not drive somebody else's.
bool listensOn(pid_t pid, std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::vector<std::string> sockets;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == wanted && state == "0A") sockets.push_back("socket:[" + inode + "]");
  }
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && std::find(sockets.begin(), sockets.end(), target.string()) != sockets.end()) return true;
  }
  return false;
}

}  // namespace

FaultRig::FaultRig(int deviceCount) : deviceCount_(deviceCount) {}

void FaultRig::SetUp() {
  ASSERT_TRUE(adb::startAdbServer());
  for (int i = 0; i < deviceCount_; ++i) {
    devices_.push_back(std::make_unique<testing::EmulatedDevice>());
    const auto attached = devices_.back()->attach();
    ASSERT_TRUE(attached) << attached.error().text;
  }
  std::ofstream(pki_.folder() / "tokens") << token << "\n";
}

void FaultRig::TearDown() {
  if (program_ && program_->running()) {
    try {
      post("/api/stop-server");
      post("/api/stop-client");
    } catch (const std::exception&) {
      // The test has already reported why the program does not answer.
    }
  }
  program_.reset();
  forwarder_.reset();
  scripted_.reset();
  relay_.reset();
}

void FaultRig::startRelay(const std::vector<std::string>& extraArguments) {
  relay_ = std::make_unique<testing::ProgramProcess>(
      VARNWICK_RELAY_PROGRAM,
      testing::relayCommandLine(builtRelayPort(), certificate_, pki_.folder() / "tokens", "42100-42109",
                                extraArguments));
  ASSERT_TRUE(eventually([&] { return listensOn(relay_->pid(), builtRelayPort()); }))
      << "the relay does not hold its port; another one may\n"
      << relay_->standardError();
}

void FaultRig::killRelay() {
  ::kill(relay_->pid(), SIGKILL);
  ASSERT_TRUE(relay_->waitForExit(10s).has_value());
}

testing::ScriptedRelayPeer& FaultRig::startScriptedRelay(const testing::PeerScript& script) {
  scripted_ = std::make_unique<testing::ScriptedRelayPeer>(certificate_, script);
  forwarder_ = std::make_unique<testing::TcpForwarder>(
      builtRelayPort(), tcp::endpoint(asio::ip::address_v4::loopback(), scripted_->port()));
  return *scripted_;
}

void FaultRig::startProgram() {
  program_ = std::make_unique<testing::ProgramProcess>(
      VARNWICK_HEADLESS_PROGRAM, std::vector<std::string>{},
      std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", pki_.caFile().string()}});
  ASSERT_TRUE(eventually([&] { return listensOn(program_->pid(), controlPort); }))
      << "the program does not hold the control port; another one may\n"
      << program_->standardError();
}

int FaultRig::shareDevices() {
  std::vector<std::string> serials;
  for (const auto& device : devices_) serials.push_back(device->serial());
  EXPECT_TRUE(eventually(
      [&] {
        const auto refreshed = post("/api/refresh-devices");
        std::size_t listed = 0;
        for (const auto& entry : refreshed["devices"]) {
          listed +=
              std::find(serials.begin(), serials.end(), entry["serial"].get<std::string>()) != serials.end();
        }
        return listed == serials.size();
      },
      20s))
      << status().dump();
  const auto shared = post("/api/start-server", {{"token", token}, {"selected", serials}});
  EXPECT_EQ(shared["serverRunning"], true) << shared.dump();
  int firstPort = 0;
  for (const auto& serial : serials) {
    EXPECT_TRUE(eventually([&] { return countLogged(serial + ": 远程端口 ") >= 1; })) << describe();
    for (const auto& message : logMessages()) {
      if (message.starts_with(serial + ": 远程端口 ") && firstPort == 0) {
        firstPort = std::stoi(message.substr(message.rfind(' ') + 1));
      }
    }
  }
  return firstPort;
}

void FaultRig::startConnect(int remotePort) {
  const auto connected = post("/api/start-client", {{"token", token}, {"port", remotePort}});
  ASSERT_EQ(connected["clientRunning"], true) << connected.dump();
}

void FaultRig::restartConnect(int remotePort) {
  post("/api/stop-client");
  EXPECT_TRUE(eventually([&] {
    return post("/api/start-client", {{"token", token}, {"port", remotePort}})["clientRunning"] == true;
  })) << describe();
}

int FaultRig::newestRemotePort(std::size_t device) {
  int port = 0;
  for (const auto& message : logMessages()) {
    if (message.starts_with(serial(device) + ": 远程端口 "))
      port = std::stoi(message.substr(message.rfind(' ') + 1));
  }
  return port;
}

void FaultRig::startBothRoles() {
  const int port = shareDevices();
  ASSERT_NE(port, 0) << describe();
  startConnect(port);
}

testing::ResourceSample FaultRig::sample() const {
  const auto taken = testing::sampleResources(program_->pid());
  EXPECT_TRUE(taken.has_value()) << "the program is gone";
  return taken.value_or(testing::ResourceSample{});
}

bool FaultRig::threadsSettleAt(int level, std::chrono::milliseconds timeout) const {
  return eventually([&] { return sample().threads <= level; }, timeout);
}

bool FaultRig::tunnelLinesBalanced() const {
  int clientOpened = 0, clientClosed = 0, deviceOpened = 0, deviceClosed = 0;
  for (const auto& message : logMessages()) {
    clientOpened += message == "Varnwick 隧道已连接";
    clientClosed += message == "Varnwick 隧道已关闭";
    deviceOpened += message.ends_with(": 设备隧道已建立");
    deviceClosed += message.ends_with(": 设备隧道已关闭");
  }
  return clientOpened == clientClosed && deviceOpened == deviceClosed;
}

std::string FaultRig::describe() const {
  std::ostringstream text;
  try {
    for (const auto& message : logMessages()) text << "  log: " << message << "\n";
  } catch (const std::exception& failure) {
    text << "  the control API does not answer: " << failure.what() << "\n";
  }
  if (program_) text << "  program stderr: " << program_->standardError() << "\n";
  if (relay_)
    text << "  relay stderr (tail): "
         << relay_->standardError().substr(
                relay_->standardError().size() > 3000 ? relay_->standardError().size() - 3000 : 0)
         << "\n";
  return text.str();
}

}  // namespace varnwick::faults
