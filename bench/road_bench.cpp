// The road driver: the real program in both roles and varnwick-relay on loopback, measured side
// by side with plain loopback (the limit) and an SSH local forward (the usual alternative).
// Prints one Markdown report; --smoke runs every measurement briefly, --quick at mid size, --out FILE
// also writes it.
#include <algorithm>
#include <array>
#include <iostream>
#include <sstream>
#include <thread>

#include "bench/byte_service.hpp"
#include "bench/cpu_floor.hpp"
#include "bench/report.hpp"
#include "bench/road_measures.hpp"
#include "bench/road_paths.hpp"
#include "tests/support/emulated_device.hpp"

namespace varnwick::bench {
namespace {

using namespace std::chrono_literals;

// The defaults are the full run. The plans below start from them and change some fields, so a new
// field reaches the shorter runs with its full value unless they set it too.
struct Plan {
  std::uint64_t bulkBytes = 256ull << 20;
  int bulkRounds = 5;
  // The number of round trips asked for per size and path; exchangeLimit goes along with it, and
  // the report prints how many samples there really were.
  int exchanges = 2000;
  Clock::duration exchangeLimit = 4s;
  int setUpCount = 100;
  Clock::duration setUpLimit = 20s;
  std::vector<int> scaleSteps{50, 200, 500};
  // Bytes per tunnel in one direction; the echo brings the same amount back.
  std::uint64_t scaleBytes = 512 * 1024;
  int statusCount = 1000;
  Clock::duration statusLimit = 3s;
  std::uint64_t adbBytes = 64ull << 20;
  int adbRounds = 3;
  // Only the bulk rounds with their CPU use and the round trips: for before/after comparisons.
  bool bulkOnly = false;
};

// Small enough to show that each measurement works; with one bulk round and five set-ups the
// figures themselves say little.
Plan smokePlan() {
  Plan plan;
  plan.bulkBytes = 4 << 20;
  plan.bulkRounds = 1;
  plan.exchanges = 50;
  plan.exchangeLimit = 1s;
  plan.setUpCount = 5;
  plan.setUpLimit = 3s;
  plan.scaleSteps = {10};
  plan.scaleBytes = 64 * 1024;
  plan.statusCount = 20;
  plan.statusLimit = 1s;
  plan.adbBytes = 1 << 20;
  plan.adbRounds = 1;
  return plan;
}

// Mid-sized: for before/after comparisons while working on the hot path.
Plan quickPlan() {
  Plan plan;
  plan.bulkBytes = 64 << 20;
  plan.bulkRounds = 3;
  plan.exchanges = 500;
  plan.setUpCount = 30;
  plan.scaleSteps = {50};
  plan.statusCount = 200;
  plan.adbBytes = 8 << 20;
  plan.adbRounds = 1;
  return plan;
}

// The three ways to the device side, in the order every round takes them.
struct Paths {
  std::uint16_t direct;
  std::uint16_t ssh;
  std::uint16_t varnwick;
};

// One table line. The three values share the unit named in `measure`; `digits` applies to them,
// while the ratios have two digits in any case.
struct Row {
  std::string measure;
  double direct, ssh, varnwick;
  int digits = 1;
};

std::string ratioTable(const std::vector<Row>& rows) {
  Table table({"Measure", "direct", "ssh -L", "Varnwick", "Varnwick ÷ direct", "Varnwick ÷ ssh"});
  for (const auto& row : rows) {
    table.row({row.measure, fixed(row.direct, row.digits), fixed(row.ssh, row.digits),
               fixed(row.varnwick, row.digits), fixed(row.direct > 0 ? row.varnwick / row.direct : 0, 2),
               fixed(row.ssh > 0 ? row.varnwick / row.ssh : 0, 2)});
  }
  return table.markdown();
}

// The processes that carry a path's bytes, whose CPU time a bulk round is charged with.
struct Carriers {
  pid_t relay = 0;
  pid_t program = 0;  // both tunnel ends
  pid_t sshClient = 0;
  pid_t sshServer = 0;  // with its per-connection children
};

// CPU seconds per GB (10^9 bytes) carried, for each carrying process, summed over all rounds.
struct CpuPerGigabyte {
  double relay = 0, program = 0, sshClient = 0, sshServer = 0;
};

// The medians stand in the order direct, ssh, Varnwick, which the callers index as 0, 1 and 2.
struct BulkResult {
  std::array<double, 3> medians{};
  CpuPerGigabyte cpu;
};

// Medians over rounds, each round taking the three paths one after the other so that the
// machine's other load falls on all three alike.
template <class Round>
BulkResult bulkMedians(const Paths& paths, const Plan& plan, const Carriers& carriers, Round round) {
  std::array<Samples, 3> samples;
  CpuPerGigabyte used;
  // The CPU readings are running totals of a process, so a round costs the difference between
  // after and before. `children` must be the same in both readings, or the difference means
  // nothing.
  const auto charge = [](double& total, pid_t pid, bool children, double before) {
    total += cpuSeconds(pid, children) - before;
  };
  for (int r = 0; r < plan.bulkRounds; ++r) {
    // Nothing is charged here: the direct path has no process in between.
    samples[0].values.push_back(round(paths.direct, plan.bulkBytes));
    // Read right before the ssh round and charged right after it, so CPU time these processes use
    // during the other paths' rounds stays out.
    const double sshClient = cpuSeconds(carriers.sshClient);
    const double sshServer = cpuSeconds(carriers.sshServer, true);
    samples[1].values.push_back(round(paths.ssh, plan.bulkBytes));
    charge(used.sshClient, carriers.sshClient, false, sshClient);
    charge(used.sshServer, carriers.sshServer, true, sshServer);
    const double relay = cpuSeconds(carriers.relay);
    const double program = cpuSeconds(carriers.program);
    samples[2].values.push_back(round(paths.varnwick, plan.bulkBytes));
    charge(used.relay, carriers.relay, false, relay);
    charge(used.program, carriers.program, false, program);
  }
  // The total over the rounds, to match the summed CPU time: 5 rounds of 256 MiB are 1.342 GB, so
  // 2 CPU seconds become 1.49 per GB. The product is taken in double.
  const double gigabytes = static_cast<double>(plan.bulkBytes) * plan.bulkRounds / 1e9;
  used = {used.relay / gigabytes, used.program / gigabytes, used.sshClient / gigabytes,
          used.sshServer / gigabytes};
  return {{samples[0].median(), samples[1].median(), samples[2].median()}, used};
}

// The least CPU per GB the relay and the tunnel ends could spend here, beside what they spend.
std::string floorText(const Plan& plan, double relayWorst, double programWorst) {
  // Medians of three, as the machine is shared.
  const auto median = [](auto measure) {
    Samples samples;
    for (int round = 0; round < 3; ++round) samples.values.push_back(measure());
    return samples.median();
  };
  const std::uint64_t bytes = plan.bulkBytes;
  const double forward16 = median([bytes] { return forwardingCpuPerGigabyte(16 * 1024, bytes); });
  const double forward64 = median([bytes] { return forwardingCpuPerGigabyte(64 * 1024, bytes); });
  const double cipher = median([bytes] { return sealAndOpenCpuPerGigabyte(bytes); });
  // The relay forwards what has arrived (up to 64 KiB a read) and opens and seals every byte
  // once. The tunnel ends forward 16 KiB messages at one end and what has arrived at the other,
  // and seal at one end what the other opens.
  const double relayFloor = forward64 + cipher;
  const double programFloor = forward16 + forward64 + cipher;
  std::ostringstream out;
  out << "Floor, measured in this run: a plain forwarder's thread (blocking calls, no framing, no TLS) "
         "spends "
      << fixed(forward16, 2) << " CPU-s per GB reading 16 KiB at a time and " << fixed(forward64, 2)
      << " reading up to 64 KiB; sealing and opening with AES-256-GCM costs " << fixed(cipher, 2)
      << ". So the relay can spend no less than " << fixed(relayFloor, 2) << " (its goal is "
      << fixed(1.0 / relayFloor, 2) << "× that floor; it spends " << fixed(relayWorst / relayFloor, 2)
      << "×), and the program's two tunnel ends no less than " << fixed(programFloor, 2) << " (goal "
      << fixed(1.5 / programFloor, 2) << "× the floor; they spend " << fixed(programWorst / programFloor, 2)
      << "×).\n";
  return out.str();
}

std::vector<Row> throughputRows(const Paths& paths, const Plan& plan, const Carriers& carriers,
                                std::string& cpuTable) {
  const auto pull = bulkMedians(
      paths, plan, carriers, [](std::uint16_t port, std::uint64_t bytes) { return pullRound(port, bytes); });
  const auto push = bulkMedians(
      paths, plan, carriers, [](std::uint16_t port, std::uint64_t bytes) { return pushRound(port, bytes); });
  const std::string size = std::to_string(plan.bulkBytes >> 20) + " MiB";
  const std::string rounds = "median of " + std::to_string(plan.bulkRounds);
  Table cpuFigures({"Direction", "Varnwick MiB/s", "varnwick-relay", "varnwick (both tunnel ends)",
                    "road in all", "ssh -L MiB/s", "ssh", "sshd", "ssh -L in all"});
  for (const auto& [name, result] : {std::pair{"Pull", &pull}, std::pair{"Push", &push}}) {
    const auto& c = result->cpu;
    cpuFigures.row({name, fixed(result->medians[2], 0), fixed(c.relay, 2), fixed(c.program, 2),
                    fixed(c.relay + c.program, 2), fixed(result->medians[1], 0), fixed(c.sshClient, 2),
                    fixed(c.sshServer, 2), fixed(c.sshClient + c.sshServer, 2)});
  }
  std::ostringstream cpu;
  cpu << cpuFigures.markdown();
  const double relayWorst = std::max(pull.cpu.relay, push.cpu.relay);
  const double programWorst = std::max(pull.cpu.program, push.cpu.program);
  const double ofSsh = std::min(pull.medians[2] / pull.medians[1], push.medians[2] / push.medians[1]);
  const double ofDirect = std::min(pull.medians[2] / pull.medians[0], push.medians[2] / push.medians[0]);
  cpu << "\nGoals, the worse direction of each: relay ≤ 1.0 CPU-s per GB (now " << fixed(relayWorst / 1.0, 2)
      << "× the goal); the program's two tunnel ends ≤ 1.5 (now " << fixed(programWorst / 1.5, 2)
      << "× the goal); road throughput ≥ ssh -L (now " << fixed(ofSsh, 2)
      << "× ssh -L) and ≥ 0.30× direct (now " << fixed(ofDirect, 2) << "× direct).\n\n"
      << floorText(plan, relayWorst, programWorst);
  cpuTable = cpu.str();
  return {{"Pull, device → client, " + size + ", MiB/s (" + rounds + ")", pull.medians[0], pull.medians[1],
           pull.medians[2], 0},
          {"Push, client → device, " + size + ", MiB/s (" + rounds + ")", push.medians[0], push.medians[1],
           push.medians[2], 0}};
}

std::vector<Row> latencyRows(const Paths& paths, const Plan& plan) {
  std::vector<Row> rows;
  for (const std::size_t size : {std::size_t{1}, std::size_t{64}, std::size_t{4096}}) {
    std::array<Samples, 3> samples;
    const std::array<std::uint16_t, 3> ports{paths.direct, paths.ssh, paths.varnwick};
    for (int i = 0; i < 3; ++i) samples[i] = roundTrips(ports[i], size, plan.exchanges, plan.exchangeLimit);
    const std::string name = size == 4096 ? "4 KiB" : std::to_string(size) + " B";
    const std::string count = std::to_string(samples[2].values.size());
    const std::string leading = "Round trip " + name;
    rows.push_back({std::string(leading).append(", p50 µs (n=").append(count).append(")"),
                    samples[0].median(), samples[1].median(), samples[2].median(), 0});
    rows.push_back({leading + ", p99 µs", samples[0].percentile(99), samples[1].percentile(99),
                    samples[2].percentile(99), 0});
  }
  return rows;
}

// setUps gives microseconds, and the division by 1000 turns them into the milliseconds of the
// labels. Two digits keep the short direct times readable.
std::vector<Row> setUpRows(const Paths& paths, const Plan& plan) {
  const auto direct = setUps(paths.direct, plan.setUpCount, plan.setUpLimit);
  const auto ssh = setUps(paths.ssh, plan.setUpCount, plan.setUpLimit);
  const auto varnwick = setUps(paths.varnwick, plan.setUpCount, plan.setUpLimit);
  const std::string count = std::to_string(varnwick.values.size());
  return {{"Tunnel set-up, connect → first echo, p50 ms (n=" + count + ")", direct.median() / 1000,
           ssh.median() / 1000, varnwick.median() / 1000, 2},
          {"Tunnel set-up, p99 ms", direct.percentile(99) / 1000, ssh.percentile(99) / 1000,
           varnwick.percentile(99) / 1000, 2}};
}

// Opens many tunnels at once on each path and tabulates speed and resource use. `allIntact` can
// only turn false here, so an earlier failure is kept.
std::string scaleSection(const Paths& paths, const Plan& plan, pid_t program, bool& allIntact) {
  std::ostringstream out;
  std::vector<Row> rows;
  out << "| Tunnels | path | intact | MiB/s, all at once | threads before → peak → after | descriptors "
         "before → peak "
         "→ after | RSS MiB before → peak → after | per tunnel: threads, KiB RSS |\n"
      << "|---:|---|---:|---:|---|---|---|---|\n";
  for (const int tunnels : plan.scaleSteps) {
    const std::array<std::pair<const char*, std::uint16_t>, 3> ways{
        {{"direct", paths.direct}, {"ssh -L", paths.ssh}, {"Varnwick", paths.varnwick}}};
    for (const auto& [name, port] : ways) {
      // Only on the Varnwick path does the program carry the bytes, so only there are its threads,
      // descriptors and memory sampled; the others pass 0 as the process id.
      const bool watched = port == paths.varnwick;
      const auto result = scale(port, tunnels, plan.scaleBytes, watched ? program : 0, 120s);
      allIntact = allIntact && result.intact == tunnels;
      // The factor 2 counts both directions: 200 tunnels with 512 KiB each move 200 MiB in total.
      const double moved = 2.0 * static_cast<double>(plan.scaleBytes) * tunnels / (1 << 20);
      out << "| " << tunnels << " | " << name << " | " << result.intact << "/" << tunnels << " | "
          << fixed(result.seconds > 0 ? moved / result.seconds : 0) << " | ";
      if (watched) {
        // std::tie makes a temporary tuple of references into `result`, and the const reference
        // keeps that tuple alive for the three names.
        const auto& [b, p, a] = std::tie(result.before, result.peak, result.after);
        // The last column spreads the rise from before to peak over the tunnels: from 10 to 410
        // threads with 200 tunnels is 2.00 each, and 50 MiB more memory is 256 KiB each.
        out << b.threads << " → " << p.threads << " → " << a.threads << " | " << b.descriptors << " → "
            << p.descriptors << " → " << a.descriptors << " | " << fixed(b.residentMiB) << " → "
            << fixed(p.residentMiB) << " → " << fixed(a.residentMiB) << " | "
            << fixed(double(p.threads - b.threads) / tunnels, 2) << ", "
            << fixed((p.residentMiB - b.residentMiB) * 1024 / tunnels, 0) << " |\n";
      } else {
        // Four empty cells keep the row at the eight columns of the header.
        out << " | | | |\n";
      }
    }
  }
  out << "\nEach tunnel echoes " << (plan.scaleBytes >> 10)
      << " KiB both ways, all tunnels at once; the figures are the program's whole process (both roles: "
         "a client tunnel and a device tunnel per connection).\n";
  return out.str();
}

std::string statusRow(const std::string& name, const HttpResult& result) {
  return "| " + name + " | " + fixed(result.perSecond, 0) + " | " + fixed(result.micros.median(), 0) + " | " +
         fixed(result.micros.percentile(99), 0) + " |\n";
}

// Times whole adb commands against a real adb server, so starting the client is part of each rate.
// It has to run while that server still listens, before the byte service takes its port.
std::string adbSection(const Paths& paths, const std::string& serial, const Plan& plan, bool& allIntact) {
  const std::string command = "pattern " + std::to_string(plan.adbBytes);
  std::array<Samples, 3> rates;
  // In the column order of ratioTable: the server itself, the ssh forward, the program's entry
  // port.
  const std::array<std::uint16_t, 3> ports{adbServerPort, paths.ssh, entryPort};
  for (int r = 0; r < plan.adbRounds; ++r) {
    for (int i = 0; i < 3; ++i) {
      const auto output = runForPattern({"/usr/bin/adb", "-P", std::to_string(ports[i]), "-s", serial,
                                         "shell", "pattern", std::to_string(plan.adbBytes)});
      // Both tests are needed: output that is cut short can match the pattern up to its end.
      const bool intact = output.intact && output.bytes == plan.adbBytes;
      allIntact = allIntact && intact;
      // A failed command counts as rate 0 instead of being left out. One failure in three may not
      // show in the median, as 0, 40 and 42 give 40, so `allIntact` records it as well.
      rates[i].values.push_back(intact ? static_cast<double>(output.bytes) / (1 << 20) / output.seconds : 0);
    }
  }
  return ratioTable({{"`adb shell " + command + "`, whole command, MiB/s (median of " +
                          std::to_string(plan.adbRounds) + ")",
                      rates[0].median(), rates[1].median(), rates[2].median(), 1}});
}

void waitForFreePorts() {
  // Ports of an earlier run may take a moment to become free, so each gets up to 60 seconds. The
  // adb server's port is not in the list, because a running server is welcome there.
  for (const std::uint16_t port : {controlPort, entryPort, builtRelayPort()}) {
    if (!testing::eventually([port] { return !portInUse(port); }, 60s)) {
      throw std::runtime_error("port " + std::to_string(port) +
                               " stays busy; stop what uses it and run again");
    }
  }
}

int run(const Plan& plan, std::ostream& report) {
  // One tunnel per connection means several descriptors per connection in the program and the
  // relay, which inherit the limit.
  raiseOpenFileLimit();
  waitForFreePorts();
  const bool adbWasRunning = portInUse(adbServerPort);
  runAdb({"start-server"});
  bool allIntact = true;

  auto device = std::make_unique<testing::EmulatedDevice>();
  if (const auto attached = device->attach(); !attached) throw std::runtime_error(attached.error().text);
  VarnwickRoad road;
  SshForward ssh;
  const Paths paths{adbServerPort, ssh.port(), entryPort};

  // A fresh program has written nothing yet: the status document with an empty log.
  const auto emptyLog = httpGets(controlPort, "/api/status", plan.statusCount, plan.statusLimit);
  const std::size_t emptyLines = road.logLines();

  road.shareAndConnect(device->serial());
  std::cerr << "bench: adb shell through the road\n";
  const std::string adbTable = plan.bulkOnly ? "" : adbSection(paths, device->serial(), plan, allIntact);

  // From here on the byte service stands where the adb server was.
  auto service = replaceAdbServer(*device);

  std::cerr << "bench: throughput\n";
  const Carriers carriers{road.relayPid(), road.programPid(), ssh.clientPid(), ssh.serverPid()};
  std::string cpuTable;
  auto rows = throughputRows(paths, plan, carriers, cpuTable);
  std::cerr << "bench: round trips\n";
  for (auto& row : latencyRows(paths, plan)) rows.push_back(row);
  std::string scaleTable;
  if (!plan.bulkOnly) {
    std::cerr << "bench: set-up\n";
    for (auto& row : setUpRows(paths, plan)) rows.push_back(row);
    std::cerr << "bench: scale\n";
    scaleTable = scaleSection(paths, plan, road.programPid(), allIntact);
  }
  const std::size_t fullLines = road.logLines();
  const auto fullLog = httpGets(controlPort, "/api/status", plan.statusCount, plan.statusLimit);

  report
      << "### Road: bulk, round trips, set-up\n\n"
      << ratioTable(rows)
      << "\nThroughput: higher is better, ratio = share of the other path's rate. Times: lower is better, "
         "ratio = how many times the other path's time.\n\n"
      << "### CPU per GB carried (bulk rounds above)\n\n"
      << cpuTable
      << "\nCPU seconds (user and system, from /proc) per 10^9 bytes carried, summed over all bulk rounds of "
         "a direction; lower is better. sshd includes its per-connection children.\n\n"
      << "### Scale\n\n"
      << scaleTable << "\n### Control service: GET /api/status, one request per connection, sequential\n\n"
      << "| Log | requests/s | p50 µs | p99 µs |\n|---|---:|---:|---:|\n"
      << statusRow("empty (" + std::to_string(emptyLines) + " lines)", emptyLog)
      << statusRow("full (" + std::to_string(fullLines) + " lines)", fullLog)
      << "\n### Real adb server, emulated device: bulk shell output\n\n"
      << adbTable
      << "\ndirect: adb against the server on 5037; ssh -L: through the forward; Varnwick: adb -P 5038.\n";

  service.reset();
  device.reset();
  if (adbWasRunning) runAdb({"start-server"});

  if (!allIntact) {
    std::cerr << "bench: some transfers did not arrive intact\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace varnwick::bench

int main(int argc, char** argv) {
  using namespace varnwick::bench;
  Plan plan;
  const std::vector<Option> options{{"--smoke", false, [&](auto&) { plan = smokePlan(); }},
                                    {"--quick", false, [&](auto&) { plan = quickPlan(); }},
                                    {"--bulk", false, [&](auto&) {
                                       plan.bulkBytes = 128 << 20;
                                       plan.bulkRounds = 3;
                                       plan.bulkOnly = true;
                                     }}};
  return driverMain(argc, argv, "varnwick_road_bench [--smoke | --quick | --bulk] [--out FILE]", options,
                    [&](std::ostream& report) { return run(plan, report); });
}
