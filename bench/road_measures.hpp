// The measurements the road driver takes on one entry port (plain loopback, an SSH forward or
// the program's local entry), each bounded in count and time.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace varnwick::bench {

using Clock = std::chrono::steady_clock;

struct Samples {
  std::vector<double> values;
  double percentile(double p) const;  // nearest rank; 0 when empty
  double median() const { return percentile(50); }
};

// A transfer through `port` whose bytes did not arrive intact.
struct DamagedTransfer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// MiB/s of one pull (device to client) or push (client to device) of `bytes`, timed from the
// moment the far side has answered, so the tunnel's set-up is not counted. Throws
// DamagedTransfer when a byte is lost or changed.
double pullRound(std::uint16_t port, std::uint64_t bytes);
double pushRound(std::uint16_t port, std::uint64_t bytes);
// The same towards any address (another machine's, across an emulated link).
double pullRound(const boost::asio::ip::tcp::endpoint& to, std::uint64_t bytes);
double pushRound(const boost::asio::ip::tcp::endpoint& to, std::uint64_t bytes);

// A pull and a push of `bytes` each on two connections at once: each one's MiB/s.
struct BothWays {
  double pull = 0;
  double push = 0;
};
BothWays bothWays(const boost::asio::ip::tcp::endpoint& to, std::uint64_t bytes);
// `bytes` sent through one echoing connection while their echo comes back on it: MiB/s each way.
// Throws DamagedTransfer when the echo differs.
double echoRound(const boost::asio::ip::tcp::endpoint& to, std::uint64_t bytes);

// Microseconds per request/response exchange of `size` bytes on one open connection.
Samples roundTrips(std::uint16_t port, std::size_t size, int count, Clock::duration limit);
Samples roundTrips(const boost::asio::ip::tcp::endpoint& to, std::size_t size, int count,
                   Clock::duration limit);

// Microseconds from connect() on `port` to the first echoed byte, one fresh connection each.
Samples setUps(std::uint16_t port, int count, Clock::duration limit);
// The same towards any address, with `pause` between one answer and the next connection.
Samples setUps(const boost::asio::ip::tcp::endpoint& to, int count, Clock::duration limit,
               Clock::duration pause = Clock::duration::zero());

// What a process holds, from /proc.
struct ProcessUse {
  double residentMiB = 0;
  int threads = 0;
  int descriptors = 0;
};
ProcessUse processUse(pid_t pid);

// CPU seconds (user and system) the process has used so far, with `withDescendants` also those
// of every process it started that still runs (sshd serves each connection in a child).
double cpuSeconds(pid_t pid, bool withDescendants = false);

struct ScaleResult {
  int tunnels = 0;
  int intact = 0;      // tunnels whose bytes all came back unchanged
  double seconds = 0;  // moving the data, all tunnels at once
  ProcessUse before;   // the watched process before the tunnels opened
  ProcessUse peak;     // its highest figures while they were open
  ProcessUse after;    // once its thread count had come back (or the wait ran out)
};

// Opens `tunnels` echo connections (in waves, as the entry's listen queue is bounded), moves
// `bytesEach` through every one of them at once, checks them, closes them all and watches
// `watched` (0: nothing) give its threads back.
ScaleResult scale(std::uint16_t port, int tunnels, std::uint64_t bytesEach, pid_t watched,
                  Clock::duration limit);

// Microseconds per GET of `target` on a fresh connection, sequentially; also the rate.
struct HttpResult {
  Samples micros;
  double perSecond = 0;
};
HttpResult httpGets(std::uint16_t port, const std::string& target, int count, Clock::duration limit);

}  // namespace varnwick::bench
