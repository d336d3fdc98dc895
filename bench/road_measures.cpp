#include "bench/road_measures.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/coroutine.hpp"
#include "bench/byte_service.hpp"
#include "tests/support/http_client.hpp"

namespace varnwick::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

tcp::endpoint entry(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
// A MiB is 1024 * 1024 bytes: 10485760 bytes in 2 s give 5. The duration is the divisor and must
// not be zero.
double mibPerSecond(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

tcp::socket open(asio::io_context& io, const tcp::endpoint& to) {
  tcp::socket socket(io);
  socket.connect(to);
  // The bench's own side never holds a small write back: only the road's stalls are measured.
  socket.set_option(tcp::no_delay(true));
  return socket;
}

void expectOpened(tcp::socket& socket, const char* what) {
  std::string answer(adbOpeningAnswer.size(), '\0');
  asio::read(socket, asio::buffer(answer));
  if (answer != adbOpeningAnswer) throw DamagedTransfer(std::string(what) + ": the service did not open");
}

// Blocks until one byte has come. A closed connection surfaces as the system_error of asio::read,
// a wrong byte as DamagedTransfer.
void expectByte(tcp::socket& socket, char expected, const char* what) {
  char answer = 0;
  asio::read(socket, asio::buffer(&answer, 1));
  if (answer != expected) throw DamagedTransfer(std::string(what) + ": unexpected answer");
}

}  // namespace

// Nearest rank on a sorted copy, so values keeps its measuring order. With 10 samples, p = 95
// gives ceil(9.5) = 10, the largest, and p = 50 gives rank 5, the lower of the two middle ones.
double Samples::percentile(double p) const {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  // Ranks count from 1, indexes from 0. The clamp puts p = 0, whose rank would be 0, on the
  // smallest sample.
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double pullRound(std::uint16_t port, std::uint64_t bytes) { return pullRound(entry(port), bytes); }

double pullRound(const tcp::endpoint& to, std::uint64_t bytes) {
  asio::io_context io;
  auto socket = open(io, to);
  asio::write(socket, asio::buffer(byteRequest('D', bytes)));
  expectOpened(socket, "pull");
  expectByte(socket, 'R', "pull");
  const auto start = Clock::now();
  std::vector<char> buffer(ioChunk);
  PatternCheck check;
  bool intact = true;
  while (check.seen() < bytes) {
    boost::system::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    if (error) throw DamagedTransfer("pull: ended after " + std::to_string(check.seen()) + " bytes");
    intact = check.check(buffer.data(), n);
  }
  const auto took = Clock::now() - start;
  if (!intact || check.seen() != bytes) throw DamagedTransfer("pull: bytes changed on the way");
  return mibPerSecond(bytes, took);
}

double pushRound(std::uint16_t port, std::uint64_t bytes) { return pushRound(entry(port), bytes); }

double pushRound(const tcp::endpoint& to, std::uint64_t bytes) {
  asio::io_context io;
  auto socket = open(io, to);
  asio::write(socket, asio::buffer(byteRequest('U', bytes)));
  expectOpened(socket, "push");
  expectByte(socket, 'R', "push");
  const auto start = Clock::now();
  std::vector<char> buffer(ioChunk);
  for (std::uint64_t sent = 0; sent < bytes;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(ioChunk, bytes - sent));
    fillPattern(buffer.data(), size, sent);
    asio::write(socket, asio::buffer(buffer.data(), size));
    sent += size;
  }
  expectByte(socket, 'K', "push");
  return mibPerSecond(bytes, Clock::now() - start);
}

BothWays bothWays(const tcp::endpoint& to, std::uint64_t bytes) {
  BothWays result;
  std::exception_ptr pushFailure;
  std::thread push([&] {
    try {
      result.push = pushRound(to, bytes);
    } catch (...) {
      pushFailure = std::current_exception();
    }
  });
  try {
    result.pull = pullRound(to, bytes);
  } catch (...) {
    push.join();
    throw;
  }
  push.join();
  if (pushFailure) std::rethrow_exception(pushFailure);
  return result;
}

double echoRound(const tcp::endpoint& to, std::uint64_t bytes) {
  asio::io_context io;
  auto socket = open(io, to);
  asio::write(socket, asio::buffer(byteRequest('E', 0)));
  expectOpened(socket, "echo");
  const auto start = Clock::now();
  // The sending half on a thread of its own: both directions move at once, as in `adb shell cat`.
  std::thread sender([&socket, bytes] {
    std::vector<char> buffer(ioChunk);
    boost::system::error_code error;
    for (std::uint64_t sent = 0; sent < bytes && !error;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(ioChunk, bytes - sent));
      fillPattern(buffer.data(), size, sent);
      asio::write(socket, asio::buffer(buffer.data(), size), error);
      sent += size;
    }
  });
  std::vector<char> buffer(ioChunk);
  PatternCheck check;
  bool intact = true;
  boost::system::error_code error;
  while (check.seen() < bytes && !error) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    intact = check.check(buffer.data(), n);
  }
  const auto took = Clock::now() - start;
  // The sender ends with its last write, or with the connection if the echo broke off.
  if (error) socket.close();
  sender.join();
  if (error || !intact) throw DamagedTransfer("echo: ended after " + std::to_string(check.seen()) + " bytes");
  return mibPerSecond(bytes, took);
}

Samples roundTrips(std::uint16_t port, std::size_t size, int count, Clock::duration limit) {
  return roundTrips(entry(port), size, count, limit);
}

Samples roundTrips(const tcp::endpoint& to, std::size_t size, int count, Clock::duration limit) {
  asio::io_context io;
  auto socket = open(io, to);
  asio::write(socket, asio::buffer(byteRequest('E', 0)));
  expectOpened(socket, "round trip");
  std::string out(size, 'q');
  std::string in(size, '\0');
  // The first exchange also waits for the tunnel to be set up; it is not counted.
  asio::write(socket, asio::buffer(out));
  asio::read(socket, asio::buffer(in));
  Samples samples;
  const auto deadline = Clock::now() + limit;
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    out[i % size] = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    asio::write(socket, asio::buffer(out));
    asio::read(socket, asio::buffer(in));
    samples.values.push_back(micros(Clock::now() - start));
    if (in != out) throw DamagedTransfer("round trip: the echo differs");
  }
  return samples;
}

Samples setUps(std::uint16_t port, int count, Clock::duration limit) {
  return setUps(entry(port), count, limit);
}

Samples setUps(const tcp::endpoint& to, int count, Clock::duration limit, Clock::duration pause) {
  asio::io_context io;
  Samples samples;
  const std::string request = byteRequest('E', 0) + "!";
  const auto deadline = Clock::now() + limit;
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    // The spacing between connections is what is measured, not a wait for a condition.
    if (i > 0 && pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
    const auto start = Clock::now();
    auto socket = open(io, to);
    asio::write(socket, asio::buffer(request));
    expectOpened(socket, "set-up");
    expectByte(socket, '!', "set-up");
    samples.values.push_back(micros(Clock::now() - start));
  }
  return samples;
}

// A pid of 0 or less gives zeros. So does a process that has gone, as neither its status file nor
// its fd folder can then be opened.
ProcessUse processUse(pid_t pid) {
  ProcessUse use;
  if (pid <= 0) return use;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  std::ifstream status(folder / "status");
  for (std::string line; std::getline(status, line);) {
    // The kernel states this figure in kB, and stod stops at the unit: "VmRSS: 20480 kB" becomes
    // 20.
    if (line.starts_with("VmRSS:")) use.residentMiB = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("Threads:")) use.threads = std::stoi(line.substr(8));
  }
  std::error_code error;
  // With the error_code overloads, a process that exits midway or a folder that may not be read
  // ends the count instead of throwing.
  for (auto it = std::filesystem::directory_iterator(folder / "fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++use.descriptors;
  }
  return use;
}

namespace {

double ownCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name may hold spaces and parentheses; the fields after its last ')' are fixed.
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the first field read is the state.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  // State is field 3 of the whole line; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) system = std::stoull(field);
  }
  // Both counts are in clock ticks: at 100 ticks per second, 250 + 50 give 3 s.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The kernel lists children under the thread that started them, so every thread of the process has
// to be visited.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream list(it->path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

}  // namespace

// Walks down through children of children. A process that ends between being listed and being read
// adds 0, since its line is empty and holds no ')'.
double cpuSeconds(pid_t pid, bool withDescendants) {
  if (pid <= 0) return 0;
  double total = ownCpuSeconds(pid);
  if (withDescendants) {
    for (const pid_t child : childrenOf(pid)) total += cpuSeconds(child, true);
  }
  return total;
}

namespace {

// Takes the maximum field by field, so the result may mix figures from different moments.
ProcessUse highest(const ProcessUse& a, const ProcessUse& b) {
  return {std::max(a.residentMiB, b.residentMiB), std::max(a.threads, b.threads),
          std::max(a.descriptors, b.descriptors)};
}

asio::awaitable<void> openEcho(tcp::socket& socket, std::uint16_t port) {
  co_await socket.async_connect(entry(port), asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  const std::string request = byteRequest('E', 0) + "!";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  // The opening's answer and the echo.
  std::array<char, adbOpeningAnswer.size() + 1> answer{};
  co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
}

asio::awaitable<void> writePattern(tcp::socket& socket, std::uint64_t bytes) {
  std::vector<char> buffer(16 * 1024);
  for (std::uint64_t sent = 0; sent < bytes;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - sent));
    fillPattern(buffer.data(), size, sent);
    co_await asio::async_write(socket, asio::buffer(buffer.data(), size), asio::use_awaitable);
    sent += size;
  }
}

asio::awaitable<bool> readPattern(tcp::socket& socket, std::uint64_t bytes) {
  std::vector<char> buffer(16 * 1024);
  PatternCheck check;
  bool intact = true;
  while (check.seen() < bytes) {
    // Never asks for more than is still due, so the reads add up to exactly bytes.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - check.seen()));
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer.data(), room), asio::use_awaitable);
    intact = check.check(buffer.data(), n);
  }
  co_return intact;
}

// Shared by the transfer coroutines of one scale run. One thread drives them all, so plain
// integers are enough.
struct Moved {
  int finished = 0;
  int intact = 0;
};

asio::awaitable<void> moveThrough(tcp::socket& socket, std::uint64_t bytes, Moved& moved) {
  try {
    // Both directions must run at once: the echo sends while it still receives, and writing
    // everything first could fill the buffers on the way and stall. The writer returns nothing, so
    // the condition is the reader's verdict.
    if (co_await (writePattern(socket, bytes) && readPattern(socket, bytes))) ++moved.intact;
  } catch (const boost::system::system_error&) {
    // A broken tunnel counts as not intact.
  }
  ++moved.finished;
}

// Samples the watched process every 50 ms until cancelled by the io_context stopping.
asio::awaitable<void> watch(pid_t pid, ProcessUse& peak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    peak = highest(peak, processUse(pid));
    timer.expires_after(std::chrono::milliseconds(50));
    auto [error] = co_await timer.async_wait(awaitTuple);
    if (error) co_return;
  }
}

}  // namespace

ScaleResult scale(std::uint16_t port, int tunnels, std::uint64_t bytesEach, pid_t watched,
                  Clock::duration limit) {
  constexpr int wave = 25;
  ScaleResult result;
  result.tunnels = tunnels;
  result.before = processUse(watched);
  result.peak = result.before;
  const auto deadline = Clock::now() + limit;

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  int opened = 0;
  auto countOpened = [&opened](const std::exception_ptr& failure) { opened += failure ? 0 : 1; };
  for (int first = 0; first < tunnels && Clock::now() < deadline; first += wave) {
    for (int i = first; i < std::min(tunnels, first + wave); ++i) {
      sockets.push_back(std::make_unique<tcp::socket>(io));
      asio::co_spawn(io, openEcho(*sockets.back(), port), countOpened);
    }
    io.restart();
    io.run_for(deadline - Clock::now());
  }
  result.peak = highest(result.peak, processUse(watched));

  if (opened == tunnels) {
    const auto start = Clock::now();
    Moved moved;
    for (auto& socket : sockets) asio::co_spawn(io, moveThrough(*socket, bytesEach, moved), asio::detached);
    io.restart();
    asio::co_spawn(io, watch(watched, result.peak), asio::detached);
    // The watcher never ends by itself: run until every transfer is done, then stop it.
    while (moved.finished < tunnels && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
    result.intact = moved.intact;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  for (auto& socket : sockets) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  io.stop();

  // Every tunnel thread ends once its bridge has; give them a bounded while to do so.
  const auto settleBy = Clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result.after = processUse(watched);
  } while (result.after.threads > result.before.threads && Clock::now() < settleBy);
  return result;
}

HttpResult httpGets(std::uint16_t port, const std::string& target, int count, Clock::duration limit) {
  HttpResult result;
  const auto start = Clock::now();
  const auto deadline = start + limit;
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    const auto begin = Clock::now();
    const auto answer = testing::httpGet(port, target);
    result.micros.values.push_back(micros(Clock::now() - begin));
    if (answer.status != 200) throw DamagedTransfer("status: HTTP " + std::to_string(answer.status));
  }
  // The rate uses the wall time of the whole loop, work between requests included: 200 gets in 4 s
  // give 50.
  result.perSecond = static_cast<double>(result.micros.values.size()) /
                     std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace varnwick::bench
