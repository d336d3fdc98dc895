// The relay under floods, measured against itself in the same run: the memory that half-open
// TLS handshakes cost and how much of it comes back after they end, and a legitimate client's
// register + tunnel + echo before and during floods of silent and trickling connections from
// many loopback addresses. Every loop is bounded in count and in time; all traffic is loopback.
//   varnwick_flood_bench [--smoke] [--out FILE] [--only half-open|admin|silent|trickling]
#include <fcntl.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.hpp"
#include "bench/road_measures.hpp"
#include "tests/relay-server/relay_peer.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using varnwick::testing::ProgramProcess;
using varnwick::testing::RelayAddress;
using varnwick::testing::RelayPeer;
using varnwick::testing::TestPki;

using varnwick::bench::printed;

namespace {

const std::string token = "flood-bench-token-7c1e94a2b05d";

double residentKiB(pid_t pid) { return varnwick::bench::processUse(pid).residentMiB * 1024; }

struct Relay {
  TestPki pki;
  varnwick::testing::IssuedCertificate issued;
  std::unique_ptr<ProgramProcess> process;
  std::uint16_t port = 0;

  explicit Relay(std::vector<std::string> extra) {
    issued = pki.issue();
    std::ofstream(pki.folder() / "tokens") << token << "\n";
    std::vector<std::string> arguments{"--listen",
                                       "127.0.0.1:0",
                                       "--cert",
                                       issued.certificateFile.string(),
                                       "--key",
                                       issued.keyFile.string(),
                                       "--tokens",
                                       (pki.folder() / "tokens").string(),
                                       "--ports",
                                       "43000-43099",
                                       "--max-per-address",
                                       "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    process = std::make_unique<ProgramProcess>(VARNWICK_BENCH_RELAY, arguments);
    std::smatch listening;
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      log = process->standardError();
      if (std::regex_search(log, listening, std::regex(R"(event=relay-started listen=127\.0\.0\.1:(\d+))")))
        break;
      std::this_thread::sleep_for(20ms);
    }
    if (listening.empty()) throw std::runtime_error("relay did not start: " + log);
    port = static_cast<std::uint16_t>(std::stoi(listening[1]));
  }
  RelayAddress address() const { return {port, pki.caFile()}; }
};

// One register + tunnel + 1 KiB echo through the relay, in milliseconds; -1 when it failed.
double probe(Relay& relay, const std::string& deviceId) {
  const auto started = std::chrono::steady_clock::now();
  try {
    asio::io_context io;
    auto address = relay.address();
    address.from = "127.0.0.250";
    RelayPeer agent(io, address);
    if (agent.open("/?role=agent&deviceId=" + deviceId + "&token=" + token) != 101) return -1;
    agent.sendText(nlohmann::json{{"deviceId", deviceId}, {"model", "bench"}, {"type", "register"}}.dump());
    const auto ack = agent.receive(5s);
    if (!ack || ack->kind != varnwick::testing::Incoming::Kind::text) return -1;
    const int port = nlohmann::json::parse(ack->data).at("remotePort");
    RelayPeer client(io, address);
    if (client.open("/?role=adb-client&port=" + std::to_string(port) + "&token=" + token) != 101) return -1;
    const auto open = agent.receive(5s);
    if (!open) return -1;
    const std::string connId = nlohmann::json::parse(open->data).at("connId");
    RelayPeer device(io, address);
    if (device.open("/?role=adb-agent&deviceId=" + deviceId + "&connId=" + connId + "&token=" + token) != 101)
      return -1;
    const auto payload = varnwick::testing::randomBytes(1024);
    client.sendBinary(payload);
    const auto carried = device.receive(5s);
    if (!carried || carried->data != payload) return -1;
  } catch (const std::exception& error) {
    static int told = 0;
    if (told++ < 3) std::fprintf(stderr, "probe: %s\n", error.what());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

struct Probes {
  std::vector<double> millis;
  int failed = 0;
  double p50() {
    if (millis.empty()) return -1;
    std::sort(millis.begin(), millis.end());
    return millis[millis.size() / 2];
  }
  double success() const {
    return 100.0 * static_cast<double>(millis.size()) /
           static_cast<double>(std::max<std::size_t>(1, millis.size() + failed));
  }
};

Probes probeSeveral(Relay& relay, int count, std::chrono::milliseconds gap, const std::string& label) {
  Probes probes;
  for (int index = 0; index < count; ++index) {
    const double took = probe(relay, label + "-" + std::to_string(index));
    if (took < 0)
      ++probes.failed;
    else
      probes.millis.push_back(took);
    std::this_thread::sleep_for(gap);
  }
  return probes;
}

int rawConnect(std::uint16_t port, int addressIndex) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | (1u << 8) | static_cast<unsigned>(1 + addressIndex % 250));
  // A source address that cannot be had leaves the kernel to choose one; the connect decides.
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections from 250 addresses that never finish: silent ones send nothing, trickling ones
// send a real ClientHello a byte every 200 ms. Dropped ones are opened again at once, as the
// attacker would; bounded by `until`.
void flood(std::uint16_t port, std::size_t count, bool trickle, std::chrono::steady_clock::time_point until,
           std::atomic<long>& reopened) {
  const std::string hello = trickle ? varnwick::testing::clientHello() : std::string();
  std::vector<int> fds(count, -1);
  std::vector<std::size_t> sent(count, 0);
  while (std::chrono::steady_clock::now() < until) {
    for (std::size_t index = 0; index < count && std::chrono::steady_clock::now() < until; ++index) {
      int& fd = fds[index];
      if (fd >= 0) {
        pollfd check{fd, POLLIN, 0};
        char byte;
        // Closed by the relay (evicted or timed out): open again.
        if (::poll(&check, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          ::close(fd);
          fd = -1;
          ++reopened;
        }
      }
      if (fd < 0) {
        fd = rawConnect(port, static_cast<int>(index));
        sent[index] = 0;
      }
      if (fd >= 0 && trickle && sent[index] + 1 < hello.size()) {
        if (::send(fd, hello.data() + sent[index], 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++sent[index];
      }
    }
    std::this_thread::sleep_for(trickle ? 200ms : 20ms);
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// The relay's own count of what it refused and evicted, from its metrics: where probes that
// failed were lost.
std::string refusalCounts(std::uint16_t adminPort) {
  const auto metrics = varnwick::testing::httpGet(adminPort, "/metrics").body;
  std::string counts;
  const std::regex line(R"((varnwick_relay_(refusals_total|handshakes_evicted_total)[^ ]*) (\d+))");
  for (auto it = std::sregex_iterator(metrics.begin(), metrics.end(), line); it != std::sregex_iterator();
       ++it)
    counts += " " + (*it)[1].str() + "=" + (*it)[3].str();
  return counts;
}

std::uint16_t adminPortOf(Relay& relay) {
  std::smatch admin;
  const std::string log = relay.process->standardError();
  std::regex_search(log, admin, std::regex(R"(event=admin-listening listen=127\.0\.0\.1:(\d+))"));
  return admin.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(admin[1]));
}

bool floodSection(const char* name, bool trickle, std::size_t maxConnections, int probes, bool smoke,
                  std::ostream& report) {
  Relay relay({"--max-connections", std::to_string(maxConnections), "--threads", "4", "--handshake-timeout",
               "10", "--admin", "127.0.0.1:0"});
  const std::string label = trickle ? "trickle" : "silent";
  auto before = probeSeveral(relay, probes, 50ms, label + "-before");
  std::atomic<long> reopened = 0;
  const auto length = smoke ? 6s : 30s;
  const auto until = std::chrono::steady_clock::now() + length;
  std::thread attacker(flood, relay.port, 2 * maxConnections, trickle, until, std::ref(reopened));
  std::this_thread::sleep_for(smoke ? 2s : 5s);  // the flood fills every slot it can
  auto during = probeSeveral(relay, probes, smoke ? 100ms : 500ms, label + "-during");
  attacker.join();
  const double ratio = during.p50() / std::max(0.001, before.p50());
  const bool ok = during.success() >= 95.0 && ratio <= 2.0;
  report << printed(
      "%-26s before: p50 %.1f ms, %.0f%% | during (%zu connections from 250 addresses, %ld reopened): "
      "p50 %.1f ms, %.0f%% | p50 ratio %.2f (<= 2), success >= 95%%: %s\n",
      name, before.p50(), before.success(), 2 * maxConnections, reopened.load(), during.p50(),
      during.success(), ratio, ok ? "met" : "MISSED");
  report << printed("%-26s relay's counts:%s\n", "", refusalCounts(adminPortOf(relay)).c_str());
  return ok;
}

// What OpenSSL itself holds for one server handshake at the same point (its flight sent, the
// client's awaited), with this certificate and key: handshakes over memory BIOs in this process,
// counted by the allocator. No relay can hold less while it uses OpenSSL.
double opensslHandshakeKiB(const Relay& relay, std::size_t count) {
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(server, relay.issued.certificateFile.c_str());
  SSL_CTX_use_PrivateKey_file(server, relay.issued.keyFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_mode(server, SSL_MODE_RELEASE_BUFFERS);
  const std::string record = varnwick::testing::clientHello();
  std::vector<SSL*> handshakes;
  const auto before = ::mallinfo2().uordblks;
  for (std::size_t index = 0; index < count; ++index) {
    SSL* session = SSL_new(server);
    BIO* in = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    BIO_write(in, record.data(), static_cast<int>(record.size()));
    SSL_set_bio(session, in, BIO_new(BIO_s_mem()));
    SSL_set_accept_state(session);
    SSL_do_handshake(session);
    (void)BIO_reset(SSL_get_wbio(session));  // the flight has gone to the socket
    handshakes.push_back(session);
  }
  const double each =
      static_cast<double>(::mallinfo2().uordblks - before) / 1024 / static_cast<double>(count);
  for (SSL* session : handshakes) SSL_free(session);
  SSL_CTX_free(server);
  return each;
}

bool halfOpenSection(std::size_t count, std::chrono::seconds settle, std::ostream& report) {
  Relay relay(
      {"--max-connections", std::to_string(2 * count + 100), "--threads", "4", "--handshake-timeout", "120"});
  probe(relay, "warm-up");
  std::this_thread::sleep_for(1s);
  const double empty = residentKiB(relay.process->pid());
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  std::vector<std::pair<int, SSL*>> handshakes;
  for (std::size_t index = 0; index < count; ++index) {
    const int fd = rawConnect(relay.port, static_cast<int>(index));
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    SSL* session = SSL_new(context);
    SSL_set_fd(session, fd);
    SSL_connect(session);  // the ClientHello goes; the client never answers the server's flight
    handshakes.emplace_back(fd, session);
  }
  // Every server flight has arrived: the relay holds each handshake in its middle.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (auto& [fd, session] : handshakes) {
    pollfd check{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ::poll(&check, 1, static_cast<int>(std::max<long>(0, left.count())));
  }
  std::this_thread::sleep_for(1s);
  const double held = residentKiB(relay.process->pid());
  for (auto& [fd, session] : handshakes) {
    SSL_free(session);
    ::close(fd);
  }
  SSL_CTX_free(context);
  std::this_thread::sleep_for(settle);
  const double after = residentKiB(relay.process->pid());
  const double each = (held - empty) / static_cast<double>(handshakes.size());
  const bool ok = each <= 32 && after <= 2 * empty;
  const double floor = opensslHandshakeKiB(relay, std::min<std::size_t>(count, 300));
  report << printed(
      "%-26s empty relay %.1f MiB | %zu half-open TLS handshakes: %.1f MiB, %.1f KiB each (<= 32) | "
      "%lld s after they ended: %.1f MiB, %.2f x empty (<= 2): %s\n",
      "half-open TLS", empty / 1024, handshakes.size(), held / 1024, each,
      static_cast<long long>(settle.count()), after / 1024, after / empty, ok ? "met" : "MISSED");
  report << printed(
      "%-26s of each: OpenSSL's own handshake state %.1f KiB (measured here), the relay's %.1f KiB\n", "",
      floor, each - floor);
  return ok;
}

// Idle connections to the admin port, opened without waiting (the kernel's queue is full long
// before the last), by children of their own: one process could not hold them all.
std::vector<pid_t> idleAdminFlood(std::uint16_t port, std::size_t count, std::chrono::seconds hold) {
  std::vector<pid_t> children;
  const std::size_t perChild = 10'000;
  for (std::size_t first = 0; first < count; first += perChild) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<int> fds;
      for (std::size_t index = first; index < std::min(count, first + perChild); ++index) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Non-blocking: the connection completes, or fails, while it is held.
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fds.push_back(fd);
      }
      std::this_thread::sleep_for(hold);
      ::_exit(0);
    }
    if (child > 0) children.push_back(child);
  }
  return children;
}

bool adminSection(std::size_t count, bool smoke, std::ostream& report) {
  Relay relay({"--admin", "127.0.0.1:0", "--threads", "4"});
  const auto adminPort = adminPortOf(relay);
  auto before = probeSeveral(relay, smoke ? 5 : 20, 50ms, "admin-before");
  const auto hold = smoke ? 8s : 25s;
  auto children = idleAdminFlood(adminPort, count, hold);
  std::this_thread::sleep_for(smoke ? 2s : 5s);
  std::size_t most = 0;
  Probes during;
  for (int index = 0; index < (smoke ? 5 : 20); ++index) {
    most = std::max(most,
                    static_cast<std::size_t>(varnwick::bench::processUse(relay.process->pid()).descriptors));
    const double took = probe(relay, "admin-during-" + std::to_string(index));
    if (took < 0)
      ++during.failed;
    else
      during.millis.push_back(took);
    std::this_thread::sleep_for(100ms);
  }
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  rlimit limit{};
  ::prlimit(relay.process->pid(), RLIMIT_NOFILE, nullptr, &limit);
  const bool ok = during.success() == 100.0 && most < limit.rlim_cur && before.success() == 100.0;
  report << printed(
      "%-26s %zu idle admin connections: public success %.0f%% (100), p50 %.1f ms (before %.1f ms) | "
      "relay descriptors at most %zu of %llu: %s\n",
      "idle admin flood", count, during.success(), during.p50(), before.p50(), most,
      static_cast<unsigned long long>(limit.rlim_cur), ok ? "met" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnwick::bench;
  bool smoke = false;
  std::string only;  // one section: half-open, admin, silent or trickling
  const std::vector<Option> options{{"--smoke", false, [&](auto&) { smoke = true; }},
                                    {"--only", true, [&](auto& section) { only = section; }}};
  return driverMain(
      argc, argv, "varnwick_flood_bench [--smoke] [--out FILE] [--only half-open|admin|silent|trickling]",
      options, [&](std::ostream& report) {
        const auto runs = [&only](const char* section) { return only.empty() || only == section; };
        raiseOpenFileLimit();
        bool ok = true;
        if (runs("half-open")) ok = halfOpenSection(smoke ? 300 : 3000, smoke ? 3s : 30s, report) && ok;
        if (runs("admin")) ok = adminSection(smoke ? 3000 : 30000, smoke, report) && ok;
        if (runs("silent"))
          ok = floodSection("silent flood", false, smoke ? 200 : 4096, smoke ? 10 : 40, smoke, report) && ok;
        if (runs("trickling"))
          ok = floodSection("trickling ClientHello", true, smoke ? 200 : 4096, smoke ? 10 : 40, smoke,
                            report) &&
               ok;
        return ok ? 0 : 1;
      });
}
