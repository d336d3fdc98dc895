/*
 * Accepts ADB transport connections on a loopback port and answers them with coroutines on one
 * thread. For a connection, one loop reads and dispatches messages while another drains a shared
 * queue to the socket, so frames of different services cannot mix. A shell OPEN starts a coroutine
 * that shares a Stream with the reader, which records acknowledgements, input and closing there
 * and wakes it. This needs no lock, as a single thread runs the io_context. Requests to the adb
 * server are blocking calls on the caller's thread.
 */
#include "tests/support/emulated_device.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>
#include <sstream>

#include "base/coroutine.hpp"

namespace varnwick::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The command's four letters, the first in the lowest byte: putWord sends 0x4e584e43 as 43 4E 58
// 4E, which is CNXN.
enum Command : std::uint32_t {
  cnxn = 0x4e584e43,
  open = 0x4e45504f,
  okay = 0x59414b4f,
  clse = 0x45534c43,
  wrte = 0x45545257,
};

// The first version whose peers skip data checksums; they are still written for older hosts.
constexpr std::uint32_t protocolVersion = 0x01000001;
constexpr std::uint32_t maxPayload = 256 * 1024;
// Six words of four bytes: command, arg0, arg1, payload length, checksum, inverted command.
constexpr std::size_t headerSize = 24;

void putWord(std::string& into, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) into.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The top byte is made unsigned before its shift, since 0x80 or more would reach an int's sign
// bit; the inverted CNXN, with B1 on top, does. The offset must be at most 20.
std::uint32_t wordAt(const std::array<unsigned char, headerSize>& header, std::size_t at) {
  return header[at] | (header[at + 1] << 8) | (header[at + 2] << 16) |
         (static_cast<std::uint32_t>(header[at + 3]) << 24);
}

// The checksum is the sum of the data bytes as unsigned values: "ab" gives 97 + 98 = 195. Signed
// chars from 0x80 up would subtract.
std::string frame(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data = {}) {
  std::uint32_t checksum = 0;
  for (const char byte : data) checksum += static_cast<unsigned char>(byte);
  std::string message;
  message.reserve(headerSize + data.size());
  putWord(message, command);
  putWord(message, arg0);
  putWord(message, arg1);
  putWord(message, static_cast<std::uint32_t>(data.size()));
  putWord(message, checksum);
  putWord(message, command ^ 0xFFFFFFFF);
  message.append(data);
  return message;
}

using Outgoing = asio::experimental::channel<void(error_code, std::string)>;

// One open service stream. The host acknowledges every WRTE with an OKAY before the next may
// be sent, and the device acknowledges the host's WRTEs the same way: that is the transport's
// flow control, so at most one message waits in each direction.
struct Stream {
  // The timer is a wake-up signal: it never expires, and poke() ends the wait by cancelling it. A
  // poke while nothing sleeps is lost, so a waiter must test its condition in a loop, with no
  // suspension between test and sleep().
  explicit Stream(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}
  std::uint32_t localId = 0;
  std::uint32_t remoteId = 0;
  int okays = 0;
  bool closed = false;
  bool consumesInput = false;
  std::deque<std::string> input;
  asio::steady_timer wake;

  void poke() { wake.cancel(); }
  asio::awaitable<void> sleep() {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(awaitTuple);
  }
};

struct Connection {
  // The queue holds 16 messages; when it is full send() suspends its caller, so a slow socket
  // holds the services back.
  explicit Connection(tcp::socket s) : socket(std::move(s)), outgoing(socket.get_executor(), 16) {}
  tcp::socket socket;
  Outgoing outgoing;
  std::uint32_t sendLimit = 4096;
  std::uint32_t nextId = 1;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams;

  asio::awaitable<bool> send(std::string message) {
    auto [error] = co_await outgoing.async_send(error_code{}, std::move(message), awaitTuple);
    co_return !error;
  }
};

// Sends `data` as WRTE messages no larger than the host accepts, each after the previous OKAY.
asio::awaitable<bool> writeToHost(Connection& connection, Stream& stream, std::string_view data) {
  // With 600,000 bytes and a limit of 262,144 this sends 262,144, 262,144 and 75,712. The last
  // OKAY is awaited too. Empty data sends nothing and succeeds.
  while (!data.empty()) {
    const auto size = std::min<std::size_t>(data.size(), connection.sendLimit);
    if (!co_await connection.send(frame(wrte, stream.localId, stream.remoteId, data.substr(0, size))))
      co_return false;
    data.remove_prefix(size);
    while (stream.okays == 0 && !stream.closed) co_await stream.sleep();
    if (stream.closed) co_return false;
    --stream.okays;
  }
  co_return true;
}

std::vector<std::string> wordsOf(std::string_view command) {
  std::vector<std::string> words;
  std::istringstream in{std::string(command)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Builds one message at a time to bound memory. Bytes are numbered across the whole output: with a
// limit of 4096 the second message starts with patternByte(4096), and 4096 % 26 = 14 is 'o'.
asio::awaitable<void> runPattern(Connection& connection, Stream& stream, std::uint64_t total) {
  std::string chunk;
  for (std::uint64_t sent = 0; sent < total;) {
    const auto size = std::min<std::uint64_t>(total - sent, connection.sendLimit);
    chunk.resize(size);
    for (std::uint64_t index = 0; index < size; ++index) chunk[index] = patternByte(sent + index);
    if (!co_await writeToHost(connection, stream, chunk)) co_return;
    sent += size;
  }
}

asio::awaitable<void> runCat(Connection& connection, Stream& stream) {
  for (;;) {
    while (stream.input.empty() && !stream.closed) co_await stream.sleep();
    if (stream.closed) co_return;
    std::string data = std::move(stream.input.front());
    stream.input.pop_front();
    if (!co_await writeToHost(connection, stream, data)) co_return;
    // Only now may the host send more: the echo has left.
    if (!co_await connection.send(frame(okay, stream.localId, stream.remoteId))) co_return;
  }
}

// Runs detached, so it takes its arguments by value: the shared pointers keep connection and
// stream alive after the reader drops them.
asio::awaitable<void> runShell(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream,
                               std::string command) {
  // Accepts the OPEN and gives the host, in arg0, the id to address this stream by.
  if (!co_await connection->send(frame(okay, stream->localId, stream->remoteId))) co_return;
  const auto words = wordsOf(command);
  if (!words.empty() && words[0] == "echo") {
    std::string text;
    for (std::size_t index = 1; index < words.size(); ++index) text += (index > 1 ? " " : "") + words[index];
    co_await writeToHost(*connection, *stream, text + "\n");
  } else if (words.size() == 2 && words[0] == "pattern") {
    std::uint64_t total = 0;
    // Text that is no number leaves total at 0, so nothing is printed; "12x" counts as 12.
    std::from_chars(words[1].data(), words[1].data() + words[1].size(), total);
    co_await runPattern(*connection, *stream, total);
  } else if (words.size() == 1 && words[0] == "cat") {
    co_await runCat(*connection, *stream);
  } else {
    const std::string name = words.empty() ? std::string() : words[0];
    co_await writeToHost(*connection, *stream, "/system/bin/sh: " + name + ": not found\n");
  }
  // A host that closed first gets no CLSE back, and the erase does nothing if the reader already
  // removed the entry.
  if (!stream->closed) co_await connection->send(frame(clse, stream->localId, stream->remoteId));
  stream->closed = true;
  connection->streams.erase(stream->localId);
}

asio::awaitable<void> writeLoop(std::shared_ptr<Connection> connection) {
  for (;;) {
    auto [error, message] = co_await connection->outgoing.async_receive(awaitTuple);
    if (error) co_return;
    auto [writeError, written] =
        co_await asio::async_write(connection->socket, asio::buffer(message), awaitTuple);
    (void)written;
    if (writeError) co_return;
  }
}

const auto report = printFailure("emulated device");

// Returning, on a read error, a bad header or broken flow control, ends the connection: serve()
// then tears it down. The references are to EmulatedDevice members declared before its io_context,
// so they outlive the coroutine.
asio::awaitable<void> readLoop(std::shared_ptr<Connection> connection, const EmulatedDeviceIdentity& identity,
                               std::atomic<int>& handshakes) {
  const auto executor = co_await asio::this_coro::executor;
  std::array<unsigned char, headerSize> header{};
  std::string payload;
  for (;;) {
    auto [error, read] = co_await asio::async_read(connection->socket, asio::buffer(header), awaitTuple);
    if (error) co_return;
    const auto command = wordAt(header, 0), arg0 = wordAt(header, 4), arg1 = wordAt(header, 8);
    const auto length = wordAt(header, 12);
    // Tested before the resize, so a corrupt length cannot cause a huge allocation: 262,144
    // passes, 262,145 ends the connection.
    if (wordAt(header, 20) != (command ^ 0xFFFFFFFF) || length > maxPayload) co_return;
    payload.resize(length);
    auto [payloadError, payloadRead] =
        co_await asio::async_read(connection->socket, asio::buffer(payload), awaitTuple);
    if (payloadError) co_return;

    // In OKAY, WRTE and CLSE arg1 is the receiver's id, here a localId; CNXN and OPEN ignore this
    // lookup. Pointer and iterator are not used after a suspension, when a service could have
    // erased the stream.
    const auto found = connection->streams.find(arg1);
    Stream* stream = found == connection->streams.end() ? nullptr : found->second.get();
    switch (command) {
      case cnxn: {
        // The largest payload the host takes: 4,096 stays, 1,048,576 becomes 262,144, and 0 is
        // treated as 262,144.
        connection->sendLimit = std::min(arg1 == 0 ? maxPayload : arg1, maxPayload);
        const std::string banner = "device::ro.product.name=" + identity.product +
                                   ";ro.product.model=" + identity.model +
                                   ";ro.product.device=" + identity.device + ";features=cmd";
        co_await connection->send(frame(cnxn, protocolVersion, maxPayload, banner));
        ++handshakes;
        break;
      }
      case open: {
        // Copying through c_str() stops at the zero byte that ends the service name.
        const std::string service(payload.c_str());
        if (!service.starts_with("shell:")) {
          // The id 0 means no stream was made; nextId starts at 1 to leave it free.
          co_await connection->send(frame(clse, 0, arg0));
          break;
        }
        auto fresh = std::make_shared<Stream>(executor);
        fresh->localId = connection->nextId++;
        fresh->remoteId = arg0;
        // Must agree with runShell's test for cat: a stream marked here without a reading service
        // would leave the host's WRTE unacknowledged.
        fresh->consumesInput = wordsOf(service.substr(6)) == std::vector<std::string>{"cat"};
        connection->streams[fresh->localId] = fresh;
        asio::co_spawn(executor, runShell(connection, fresh, service.substr(6)), report);
        break;
      }
      case okay:
        if (stream != nullptr) {
          ++stream->okays;
          stream->poke();
        }
        break;
      case wrte:
        if (stream == nullptr) {
          co_await connection->send(frame(clse, 0, arg0));
        } else if (!stream->consumesInput) {
          // These services ignore input, but the host still needs the OKAY before it may send
          // again.
          co_await connection->send(frame(okay, stream->localId, stream->remoteId));
        } else if (!stream->input.empty()) {
          co_return;  // a second WRTE before our OKAY: the host broke flow control
        } else {
          stream->input.push_back(payload);
          stream->poke();
        }
        break;
      case clse:
        if (stream != nullptr) {
          // The service has its own shared pointer, so after the erase it still wakes and sees
          // closed.
          stream->closed = true;
          stream->poke();
          connection->streams.erase(found);
        }
        break;
      default:
        break;  // AUTH, SYNC and the rest: this device needs none of them
    }
  }
}

asio::awaitable<void> serve(tcp::socket socket, const EmulatedDeviceIdentity& identity,
                            std::atomic<int>& handshakes) {
  auto connection = std::make_shared<Connection>(std::move(socket));
  asio::co_spawn(connection->socket.get_executor(), writeLoop(connection), report);
  co_await readLoop(connection, identity, handshakes);
  // Sleeping services would otherwise never end. poke() only queues their wake-up, so none erases
  // from the map during this loop.
  for (auto& [id, stream] : connection->streams) {
    stream->closed = true;
    stream->poke();
  }
  connection->streams.clear();
  connection->outgoing.close();
  error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const EmulatedDeviceIdentity& identity,
                                 std::atomic<int>& handshakes, std::atomic<bool>& everConnected) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(awaitTuple);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    everConnected = true;
    // A device on USB sends each message as it is written; over TCP the adb server would hold
    // back its acknowledgements and Nagle's algorithm every second small message, adding tens
    // of milliseconds to each command that no real device costs.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), identity, handshakes), report);
  }
}

}  // namespace

char patternByte(std::uint64_t index) { return static_cast<char>('a' + index % 26); }

EmulatedDevice::EmulatedDevice(EmulatedDeviceIdentity identity, std::uint16_t adbServerPort)
    : identity_(std::move(identity)),
      adbServerPort_(adbServerPort),
      acceptor_(context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  // Port 0 let the system choose, so the real one is read back. Connections made before the thread
  // runs wait in the listen queue.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(context_, acceptLoop(acceptor_, identity_, handshakes_, everConnected_), report);
  thread_ = std::thread([this] { context_.run(); });
}

EmulatedDevice::~EmulatedDevice() {
  // A destructor must not throw: a device that cannot stop cleanly says why on standard error.
  try {
    // Before the device goes away, so that the server does not keep it listed as offline and
    // try to reconnect.
    if (everConnected_) (void)detach();
    // acceptLoop does not end by itself, so run() must be stopped before the join; the acceptor is
    // closed once no other thread uses it.
    context_.stop();
    thread_.join();
    error_code ignored;
    acceptor_.close(ignored);
  } catch (...) {
    std::cerr << "emulated device: " << failureText(std::current_exception()) << '\n';
  }
}

std::string EmulatedDevice::serial() const { return "127.0.0.1:" + std::to_string(port_); }

// Blocks the caller while the device's own thread answers the server's CNXN, so it must not run on
// that thread.
Result<std::string> EmulatedDevice::attach() {
  return askAdbServer(adbServerPort_, "host:connect:" + serial());
}

Result<std::string> EmulatedDevice::detach() {
  return askAdbServer(adbServerPort_, "host:disconnect:" + serial());
}

namespace {

// Writes one length-prefixed request and reads the four-byte status ("OKAY" or "FAIL") that
// answers it.
error_code sendRequest(tcp::socket& socket, const std::string& request, std::array<char, 4>& status) {
  // Four hex digits and the terminating NUL: a 28-byte request gets the prefix 001c. The prefix
  // can state at most 65,535 bytes.
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", request.size());
  error_code error;
  asio::write(socket, asio::buffer(std::string(length, 4) + request), error);
  if (!error) asio::read(socket, asio::buffer(status), error);
  return error;
}

bool isOkay(const std::array<char, 4>& status) {
  return std::string_view(status.data(), status.size()) == "OKAY";
}

}  // namespace

bool adbRequest(tcp::socket& socket, const std::string& request) {
  std::array<char, 4> status{};
  return !sendRequest(socket, request, status) && isOkay(status);
}

Result<std::string> askAdbServer(std::uint16_t port, const std::string& request) {
  asio::io_context context;
  tcp::socket socket(context);
  error_code error;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
  if (error) return ErrorText{describeError(error)};
  std::array<char, 4> status{};
  error = sendRequest(socket, request, status);
  if (error) return ErrorText{describeError(error)};

  // The answer text is optional after OKAY and always present after FAIL.
  std::string text;
  std::array<char, 4> size{};
  // A failure here is not reported: after a bare OKAY the text just stays empty.
  asio::read(socket, asio::buffer(size), error);
  if (!error) {
    std::size_t count = 0;
    // Hexadecimal: 001c gives a count of 28.
    std::from_chars(size.data(), size.data() + size.size(), count, 16);
    text.resize(count);
    asio::read(socket, asio::buffer(text), error);
  }
  // Judged only now, because a FAIL carries its reason in the text just read.
  if (!isOkay(status)) return ErrorText{text.empty() ? "adb server refused" : text};
  return {boost::system::in_place_value, std::move(text)};
}

}  // namespace varnwick::testing
