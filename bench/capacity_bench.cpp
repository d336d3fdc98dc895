// The capacity driver: how many idle agent links one varnwick-relay holds and what they cost
// it, how many tunnels per second it sets up and what each costs it, against HAProxy's TLS
// termination with the repository's configuration as the anchor for a handshake's cost, all in
// one run on this machine.
// Prints one Markdown section; --smoke runs everything tiny in seconds, --out FILE also writes it;
// --idle-only LINKS measures only the relay's memory for that many idle links.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "bench/capacity_anchor.hpp"
#include "bench/capacity_churn.hpp"
#include "bench/capacity_links.hpp"
#include "bench/capacity_relay.hpp"
#include "bench/capacity_tls.hpp"
#include "bench/report.hpp"
#include "bench/road_measures.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::bench::capacity {
namespace {

using namespace std::chrono_literals;

struct Plan {
  std::vector<int> linkCounts{1000, 10000};
  int linksPerProcess = 5000;
  // The relay's default: pings every 15 s, as deployed.
  int agentIdleSeconds = 30;
  Clock::duration churnTime = 30s;
  Clock::duration anchorTime = 15s;
  int clientThreads = 2;
  int workersPerThread = 4;
  int sourceAddresses = 200;
  Clock::duration openLimit = 120s;
};

// Links spread over two workers, pings every second.
Plan smokePlan() { return {{10, 40}, 25, 2, 2s, 2s, 2, 2, 20, 20s}; }

const std::string token = "capacity-bench-token-5f0c2a91d7e3";

// What the tunnels' clients offer for the key exchange, which the relay, like any TLS 1.3
// server, takes from the client's first key share. This machine's OpenSSL configuration puts
// P-384 first, whose key exchange costs a server about 2.6 ms of CPU per handshake here;
// OpenSSL's own order, which Debian's configuration keeps, puts X25519 first.
struct KeyExchange {
  std::string name;
  std::string groups;  // empty: as the machine's configuration offers
};
const std::vector<KeyExchange> keyExchanges{
    {"as this machine's OpenSSL configuration offers", ""},
    {"X25519 first, OpenSSL's own order", "X25519:P-256:X448:P-521:P-384"},
};

// The relay pings an agent silent for half of --agent-idle; Beast answers within the read.
Clock::duration pingPeriod(const Plan& plan) {
  return std::chrono::milliseconds(plan.agentIdleSeconds * 500);
}

// Two ping periods and a margin for the answer's round trip: every link is pinged at least twice.
Clock::duration idleWindow(const Plan& plan) {
  const auto period = pingPeriod(plan);
  return 2 * period + std::max<Clock::duration>(1s, period / 10);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double residentKiB(pid_t pid) { return processUse(pid).residentMiB * 1024; }

struct IdleFigures {
  std::string exchange;  // the key exchange the links' clients offered, when not the machine's
  double emptyKiB = 0;   // the relay's RSS before the first link
  int links = 0;
  int processes = 0;
  double residentKiB = 0;
  double cpuSeconds = 0;
  double windowSeconds = 0;
  double pingsPerLink = 0;
};

// Grows the fleet to `links`, checks that the relay has every one online, and watches the
// relay over an idle window.
IdleFigures idleLinks(LinkFleet& fleet, const CapacityRelay& relay, int links, const Plan& plan,
                      int perProcess) {
  std::cerr << "bench: " << links << " idle agent links\n";
  fleet.grow(links - fleet.links(), perProcess, plan.openLimit);
  const auto online = [&] { return relay.metric("varnwick_relay_agents_online") == links; };
  if (!testing::eventually(online, 10s)) {
    throw std::runtime_error("the relay has " + fixed(relay.metric("varnwick_relay_agents_online"), 0) +
                             " agents online, not " + std::to_string(links));
  }
  const auto before = fleet.census(10s);
  const double cpuBefore = cpuSeconds(relay.pid());
  const auto start = Clock::now();
  // The measurement itself: nothing happens but the relay's pings and their answers.
  std::this_thread::sleep_for(idleWindow(plan));
  IdleFigures figures;
  figures.cpuSeconds = cpuSeconds(relay.pid()) - cpuBefore;
  figures.windowSeconds = seconds(Clock::now() - start);
  figures.residentKiB = residentKiB(relay.pid());
  const auto after = fleet.census(10s);
  if (after.alive != links)
    throw std::runtime_error(std::to_string(after.alive) + " of " + std::to_string(links) +
                             " links stayed open");
  const long pings = after.pings - before.pings;
  if (pings < 2L * links) {
    throw std::runtime_error("the relay sent " + std::to_string(pings) + " pings to " +
                             std::to_string(links) + " idle links in " + fixed(figures.windowSeconds, 1) +
                             " s, fewer than two each");
  }
  figures.links = links;
  figures.processes = fleet.processes();
  figures.pingsPerLink = static_cast<double>(pings) / links;
  return figures;
}

struct ChurnFigures {
  LoadResult result;
  double relayCpuSeconds = 0;
  long relayJoined = 0;
  long relayClientClosed = 0;
};

ChurnFigures tunnelChurn(const testing::IssuedCertificate& certificate,
                         const std::filesystem::path& tokensFile, const std::filesystem::path& caFile,
                         const Plan& plan, const KeyExchange& exchange) {
  std::cerr << "bench: tunnel churn, key exchange " << exchange.name << "\n";
  CapacityRelay relay(certificate, tokensFile, plan.agentIdleSeconds);
  const LinkServer server{relay.port(), caFile, token, exchange.groups};
  EchoAgent agent(server, "capacity-echo");
  const ChurnSetting setting{server, agent.remotePort(20s), plan.clientThreads, plan.workersPerThread,
                             plan.churnTime};
  ChurnFigures figures;
  const double before = cpuSeconds(relay.pid());
  figures.result = churnTunnels(setting);
  // The relay drops a tunnel's device side after its client side: wait until it has, so that the
  // last tunnels' whole cost is counted.
  if (!testing::eventually([&] { return relay.metric("varnwick_relay_tunnels_open") == 0; }, 10s))
    throw std::runtime_error("the relay still holds tunnels after the churn");
  figures.relayCpuSeconds = cpuSeconds(relay.pid()) - before;
  // varnwick_relay_tunnels_opened_total is not counted by the relay at the moment; the joins and
  // the ends are.
  figures.relayJoined = static_cast<long>(relay.metric("varnwick_relay_tunnel_join_seconds_count"));
  figures.relayClientClosed =
      static_cast<long>(relay.metric("varnwick_relay_tunnels_ended_total{reason=\"client-closed\"}"));
  const auto& result = figures.result;
  if (result.failed > 0)
    throw std::runtime_error(std::to_string(result.failed) +
                             " tunnels failed, the first: " + result.firstFailure);
  if (agent.failed() > 0)
    throw std::runtime_error(std::to_string(agent.failed()) +
                             " device tunnels failed, the first: " + agent.firstFailure());
  if (result.done == 0) throw std::runtime_error("no tunnel was set up");
  if (figures.relayJoined != result.done || figures.relayClientClosed != result.done ||
      agent.joined() != result.done) {
    throw std::runtime_error("the clients echoed " + std::to_string(result.done) +
                             " tunnels, the relay joined " + std::to_string(figures.relayJoined) +
                             " and saw " + std::to_string(figures.relayClientClosed) +
                             " closed by their client, the agent joined " + std::to_string(agent.joined()));
  }
  return figures;
}

struct AnchorFigures {
  LoadResult result;
  double proxyCpuSeconds = 0;
};

// The tunnel churn and the HAProxy anchor with one key exchange.
struct HandshakeLoad {
  KeyExchange exchange;
  ChurnFigures churn;
  AnchorFigures anchor;
};

AnchorFigures proxyAnchor(const testing::TestPki& pki, const testing::IssuedCertificate& certificate,
                          const std::filesystem::path& tokensFile, const Plan& plan,
                          const KeyExchange& exchange) {
  std::cerr << "bench: HAProxy anchor, key exchange " << exchange.name << "\n";
  ProxyAnchor anchor(pki, certificate, tokensFile);
  const AnchorSetting setting{anchor.port(),         pki.caFile(),         plan.clientThreads,
                              plan.workersPerThread, plan.sourceAddresses, plan.anchorTime,
                              exchange.groups};
  AnchorFigures figures;
  const double before = cpuSeconds(anchor.pid());
  figures.result = proxyConnections(setting);
  figures.proxyCpuSeconds = cpuSeconds(anchor.pid()) - before;
  const auto& result = figures.result;
  if (result.failed > 0) {
    throw std::runtime_error(
        std::to_string(result.failed) +
        " connections to HAProxy failed or were refused, the first: " + result.firstFailure);
  }
  if (result.done == 0) throw std::runtime_error("no connection reached HAProxy");
  return figures;
}

std::string section(const Plan& plan, const std::string& relayOptions, const std::string& keyType,
                    const std::vector<IdleFigures>& idle, const IdleFigures& idleX25519,
                    const std::vector<HandshakeLoad>& loads) {
  std::ostringstream out;
  const unsigned cores = std::thread::hardware_concurrency();
  out << "### Relay capacity\n\n"
      << "`varnwick-relay` alone on loopback over TLS (a certificate of a throwaway CA, key " << keyType
      << "), started with `" << relayOptions << "` and a tokens file; the bench's clients run on the same "
      << cores << " cores. CPU is utime + stime from /proc (10 ms ticks), memory is VmRSS.\n\n";

  const auto window = seconds(idleWindow(plan));
  out << "**Idle agent links.** Each link is registered as a sharing machine does (upgrade in the role "
         "`agent`, `register`, `register-ack`) and then only answers the relay's pings; the links are held "
         "by "
         "child processes of the bench, one io_context and one coroutine per link. The relay pings an agent "
         "silent for half of `--agent-idle`: "
      << plan.agentIdleSeconds << " s"
      << (plan.agentIdleSeconds == 30 ? " (the default)"
                                      : " (shortened for the smoke run; the default is 30 s)")
      << ", so every " << fixed(seconds(pingPeriod(plan)), 0) << " s. CPU is counted over "
      << fixed(window, 1)
      << " s of idleness (two ping periods and a margin); memory at the window's end.\n\n";
  // The links at this machine's key exchange, then the largest number again with X25519 first.
  std::vector<IdleFigures> columns = idle;
  columns.push_back(idleX25519);
  std::vector<std::string> headings{"Measure"};
  for (const auto& figures : columns) {
    headings.push_back(grouped(figures.links) + " links" +
                       (figures.exchange.empty() ? "" : ", " + figures.exchange));
  }
  Table idleTable(headings);
  const auto row = [&](const std::string& name, auto value, int digits) {
    std::vector<double> figures;
    figures.reserve(columns.size());
    for (const auto& column : columns) figures.push_back(value(column));
    idleTable.row(name, figures, digits);
  };
  const auto kibPerLink = [](const IdleFigures& f) { return (f.residentKiB - f.emptyKiB) / f.links; };
  const auto msPerLinkMinute = [](const IdleFigures& f) {
    return f.cpuSeconds * 1000 / f.links / (f.windowSeconds / 60);
  };
  const auto coreShare = [](const IdleFigures& f) { return f.cpuSeconds / f.windowSeconds * 100; };
  row(
      "Relay RSS of the empty relay, MiB", [](const IdleFigures& f) { return f.emptyKiB / 1024; }, 1);
  row(
      "Relay RSS with the links, MiB", [](const IdleFigures& f) { return f.residentKiB / 1024; }, 1);
  row("Relay RSS per link above the empty relay, KiB", kibPerLink, 1);
  row("Relay CPU per link per idle minute, ms", msPerLinkMinute, 3);
  row("Relay CPU for all the links, % of one core", coreShare, 2);
  row(
      "Relay CPU in the window, s", [](const IdleFigures& f) { return f.cpuSeconds; }, 2);
  row(
      "Pings answered per link in the window", [](const IdleFigures& f) { return f.pingsPerLink; }, 2);
  row(
      "Client processes holding the links", [](const IdleFigures& f) { return double(f.processes); }, 0);
  out << idleTable.markdown();
  const auto& largest = idle.back();
  if (idle.size() > 1) {
    const auto& smaller = idle[idle.size() - 2];
    out << "\nFrom " << grouped(smaller.links) << " to " << grouped(largest.links)
        << " links each further link added "
        << fixed((largest.residentKiB - smaller.residentKiB) / (largest.links - smaller.links), 1)
        << " KiB to the relay's RSS.\n";
  }

  // One column per key exchange the clients offered.
  std::vector<std::string> exchanges{"Measure"};
  for (const auto& load : loads) exchanges.push_back(load.exchange.name);
  Table churn(exchanges), anchor(exchanges);
  const auto loadRow = [&](Table& table, const std::string& name, auto value) {
    std::vector<std::string> cells{name};
    for (const auto& load : loads) cells.push_back(value(load));
    table.row(cells);
  };
  const auto relayMsPerTunnel = [](const HandshakeLoad& l) {
    return l.churn.relayCpuSeconds * 1000 / static_cast<double>(l.churn.result.done);
  };
  const auto tunnelsPerCore = [](const HandshakeLoad& l) {
    return l.churn.relayCpuSeconds > 0 ? static_cast<double>(l.churn.result.done) / l.churn.relayCpuSeconds
                                       : 0;
  };
  const auto proxyMsPerConnection = [](const HandshakeLoad& l) {
    return l.anchor.proxyCpuSeconds * 1000 / static_cast<double>(l.anchor.result.done);
  };

  out << "\n**Tunnel churn.** One registered agent answers each `tunnel-open` by joining the device tunnel "
         "(role `adb-agent`) and echoing; "
      << plan.clientThreads << " threads × " << plan.workersPerThread
      << " client workers each open a client tunnel (role `adb-client`) to the device's remote port, send "
         "a few bytes, read the echo and drop the connection, back to back, for "
      << fixed(seconds(plan.churnTime), 0)
      << " s. A tunnel is two TLS connections to the relay, each with a full handshake. The relay, like "
         "any TLS 1.3 server, takes the key exchange of the client's first key share, so the churn runs "
         "twice: with the groups this machine's OpenSSL configuration offers (P-384 first; its key exchange "
         "alone costs a server about 2.6 ms a handshake here) and with OpenSSL's own order (X25519 first), "
         "which Debian's configuration keeps. Every echo came back intact; the relay's metrics count as "
         "many tunnels joined and as many ended by their client.\n\n";
  loadRow(churn, "Handshakes settled on", [](const HandshakeLoad& l) { return l.churn.result.session; });
  loadRow(churn, "Tunnels", [](const HandshakeLoad& l) {
    return grouped(l.churn.result.done) + " in " + fixed(l.churn.result.seconds, 1) + " s";
  });
  loadRow(churn, "Tunnels per second", [](const HandshakeLoad& l) {
    return fixed(static_cast<double>(l.churn.result.done) / l.churn.result.seconds, 0);
  });
  loadRow(churn, "Relay CPU in all, s",
          [](const HandshakeLoad& l) { return fixed(l.churn.relayCpuSeconds, 2); });
  loadRow(churn, "Relay CPU per tunnel, ms",
          [&](const HandshakeLoad& l) { return fixed(relayMsPerTunnel(l), 3); });
  loadRow(churn, "Tunnels per second per core of relay CPU",
          [&](const HandshakeLoad& l) { return fixed(tunnelsPerCore(l), 0); });
  loadRow(churn, "Set-up p50 (connect start → echo received), ms",
          [](const HandshakeLoad& l) { return fixed(l.churn.result.setUpMs.median(), 2); });
  loadRow(churn, "Set-up p99, ms",
          [](const HandshakeLoad& l) { return fixed(l.churn.result.setUpMs.percentile(99), 2); });

  out << churn.markdown();
  out << "\n**HAProxy anchor.** HAProxy with relay-server/deploy/haproxy.cfg as it is, TLS ending there with "
         "the same certificate and key ("
      << keyType << "), its relays played by one `varnwick-relay --plain`: " << plan.clientThreads
      << " threads × " << plan.workersPerThread << " workers open fresh TLS connections back to back for "
      << fixed(seconds(plan.anchorTime), 0)
      << " s, each sending `GET /healthz` (which the configuration answers 404 itself) and reading the "
         "answer to its end, once for each key exchange. The configuration refuses a client address past 64 "
         "open or 300 new connections per 10 s, so the connections come from "
      << plan.sourceAddresses << " source addresses (127.0.4.1 and on), none starting more than "
      << connectionsPerAddressPer10s << " in any 10 s; none was refused.\n\n";
  loadRow(anchor, "Handshakes settled on", [](const HandshakeLoad& l) { return l.anchor.result.session; });
  loadRow(anchor, "TLS connections", [](const HandshakeLoad& l) {
    return grouped(l.anchor.result.done) + " in " + fixed(l.anchor.result.seconds, 1) + " s";
  });
  loadRow(anchor, "Connections per second", [](const HandshakeLoad& l) {
    return fixed(static_cast<double>(l.anchor.result.done) / l.anchor.result.seconds, 0);
  });
  loadRow(anchor, "HAProxy CPU in all, s",
          [](const HandshakeLoad& l) { return fixed(l.anchor.proxyCpuSeconds, 2); });
  loadRow(anchor, "HAProxy CPU per TLS connection, ms",
          [&](const HandshakeLoad& l) { return fixed(proxyMsPerConnection(l), 3); });

  out << anchor.markdown();
  out << "\n**Goals**, from this run's numbers:\n\n";
  for (const auto* figures : {&largest, &idleX25519}) {
    const std::string links =
        grouped(figures->links) + " links" + (figures->exchange.empty() ? "" : ", " + figures->exchange);
    out << goal("idle link, relay RSS per link at " + links, fixed(kibPerLink(*figures), 1) + " KiB",
                "≤ 16 KiB", kibPerLink(*figures) <= 16)
        << goal("idle CPU for " + links, fixed(coreShare(*figures), 2) + " % of a core", "≤ 1 % of a core",
                coreShare(*figures) <= 1);
  }
  for (const auto& load : loads) {
    const double budgetMs = 1.2 * 2 * proxyMsPerConnection(load);
    out << goal("relay CPU per tunnel, key exchange " + load.exchange.name,
                fixed(relayMsPerTunnel(load), 3) + " ms",
                "≤ 1.2 × 2 × HAProxy's " + fixed(proxyMsPerConnection(load), 3) +
                    " ms per TLS connection = " + fixed(budgetMs, 3) + " ms",
                relayMsPerTunnel(load) <= budgetMs)
        << goal("tunnels per second per core of relay CPU, key exchange " + load.exchange.name,
                fixed(tunnelsPerCore(load), 0), "≥ 500", tunnelsPerCore(load) >= 500);
  }
  return out.str();
}

int run(const Plan& plan, bool idleOnly, std::ostream& report) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // The relay (which inherits the limit) holds every link at once; each worker holds its share.
  const int largest = *std::max_element(plan.linkCounts.begin(), plan.linkCounts.end());
  if (files.rlim_cur < static_cast<rlim_t>(largest) + 1024) {
    throw std::runtime_error("the open-file limit " + std::to_string(files.rlim_cur) + " is below the " +
                             std::to_string(largest + 1024) + " the relay needs for " + grouped(largest) +
                             " links");
  }
  const int perProcess = std::min<int>(plan.linksPerProcess, static_cast<int>(files.rlim_cur) - 256);

  testing::TestPki pki;
  const auto certificate = pki.issue({"localhost"}, {"127.0.0.1"});
  const auto tokensFile = pki.folder() / "tokens";
  std::ofstream(tokensFile) << token << "\n";

  std::string relayOptions;
  // One relay and one fleet, grown through `counts`, for each key exchange.
  const auto idleRun = [&](const std::vector<int>& counts, const KeyExchange& exchange,
                           const std::string& name) {
    const CapacityRelay relay(certificate, tokensFile, plan.agentIdleSeconds);
    relayOptions = relay.shapingOptions();
    const double emptyKiB = residentKiB(relay.pid());
    LinkFleet fleet({relay.port(), pki.caFile(), token, exchange.groups});
    std::vector<IdleFigures> figures;
    for (const int links : counts) {
      figures.push_back(idleLinks(fleet, relay, links, plan, perProcess));
      figures.back().emptyKiB = emptyKiB;
      figures.back().exchange = name;
    }
    return figures;
  };
  const auto idle = idleRun(plan.linkCounts, keyExchanges[0], "");
  if (idleOnly) {
    for (const auto& figures : idle) {
      report << "links " << figures.links << ": "
             << fixed((figures.residentKiB - figures.emptyKiB) / figures.links, 1)
             << " KiB each above the empty relay\n";
    }
    return 0;
  }
  const auto idleX25519 = idleRun({largest}, keyExchanges[1], "X25519 first").front();
  std::vector<HandshakeLoad> loads;
  loads.reserve(keyExchanges.size());
  for (const auto& exchange : keyExchanges) {
    loads.push_back({exchange, tunnelChurn(certificate, tokensFile, pki.caFile(), plan, exchange),
                     proxyAnchor(pki, certificate, tokensFile, plan, exchange)});
  }
  report << section(plan, relayOptions, keyType(certificate.keyPem), idle, idleX25519, loads);
  return 0;
}

}  // namespace
}  // namespace varnwick::bench::capacity

int main(int argc, char** argv) {
  namespace capacity = varnwick::bench::capacity;
  using namespace varnwick::bench;
  // A worker or a peer that has gone must fail a write, not end the bench.
  signal(SIGPIPE, SIG_IGN);
  // Thousands of links need thousands of descriptors: here, in the workers and in the relay,
  // which all inherit the limit.
  raiseOpenFileLimit();
  if (argc >= 2 && argv[1] == capacity::linkWorkerFlag) {
    return capacity::runLinkWorker(std::vector<std::string>(argv + 2, argv + argc));
  }
  capacity::Plan plan;
  bool idleOnly = false;
  const std::vector<Option> options{{"--smoke", false, [&](auto&) { plan = capacity::smokePlan(); }},
                                    {"--idle-only", true, [&](auto& links) {
                                       plan.linkCounts = {std::stoi(links)};
                                       plan.agentIdleSeconds = 4;
                                       idleOnly = true;
                                     }}};
  return driverMain(argc, argv, "varnwick_capacity_bench [--smoke] [--out FILE] [--idle-only LINKS]", options,
                    [&](std::ostream& report) { return capacity::run(plan, idleOnly, report); });
}
