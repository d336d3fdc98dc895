// The set-up driver: what a fresh connection costs before its first answer, through the road,
// an SSH forward and plain loopback, with the machine's own trust anchors in place as on a
// desktop (SSL_CERT_DIR=/etc/ssl/certs), first on loopback, then with the relay behind HAProxy,
// then under the relay's operator setting against its plain one, then over a played 20 ms link.
// Prints one Markdown report; --smoke runs every measurement briefly, --out FILE also writes it,
// --link-only measures only over the long link, --settings-only only the relay settings.
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/byte_service.hpp"
#include "bench/report.hpp"
#include "bench/road_measures.hpp"
#include "bench/road_paths.hpp"
#include "tests/support/emulated_device.hpp"
#include "tests/support/http_client.hpp"

namespace varnwick::bench {
namespace {

using namespace std::chrono_literals;

// The link played between each end and its server: 10 ms each way, a 20 ms round trip.
constexpr auto linkDelay = 10ms;
constexpr double linkRoundTripMs = 20;
const std::string systemAnchors = "/etc/ssl/certs";

struct Plan {
  int firstAnswers = 100;
  int adbCommands = 30;
  // Over the long link: connections that follow each other, first connections after a quiet
  // spell (each costs the spell), and adb commands.
  int linkFollowing = 20;
  int linkQuietRounds = 3;
  Clock::duration linkQuiet = 30s;
  int linkAdbCommands = 10;
  Clock::duration limit = 30s;
  // Straight to the relay and through HAProxy: the proxy's own per-address limit (300 new
  // connections in 10 s) bounds how many fresh tunnels, of two connections each, it is asked for.
  int proxyFirstAnswers = 50;
  std::uint64_t bulkBytes = 64ull << 20;
  int bulkRounds = 3;
  // The relay's operator setting against the plain one (and an older relay, when given): fresh
  // connections and bulk rounds of each, the settings taking turns this many times.
  int settingFirstAnswers = 100;
  int settingTurns = 4;
};

// Long enough for the program's spare connections to have closed.
Plan smokePlan() { return {3, 3, 3, 1, 4s, 2, 10s, 3, 4 << 20, 1, 3, 1}; }

// A gap that adb leaves between the connections of one command, and more: well within a second.
constexpr auto followingGap = 500ms;

// First answers, in milliseconds, of connections to each port in turn that each follow the one
// before on the same port `followingGap` later; one connection ahead of them is not counted.
std::vector<Samples> followingAnswersMs(const std::vector<std::uint16_t>& ports, int count) {
  std::vector<Samples> samples(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    setUps(ports[i], 1, 10s);
    for (int n = 0; n < count; ++n) {
      std::this_thread::sleep_for(followingGap);
      for (const double micros : setUps(ports[i], 1, 10s).values) samples[i].values.push_back(micros / 1000);
    }
  }
  return samples;
}

// First answers, in milliseconds, of one connection to each port after `quiet` without any; and
// how many connections the program opened to the relay during the spells.
std::vector<Samples> firstAfterQuietMs(const std::vector<std::uint16_t>& ports, int rounds,
                                       Clock::duration quiet, const VarnwickRoad& road,
                                       int& openedWhileQuiet) {
  std::vector<Samples> samples(ports.size());
  openedWhileQuiet = 0;
  for (int round = 0; round < rounds; ++round) {
    const int before = road.relayConnections();
    std::this_thread::sleep_for(quiet);
    openedWhileQuiet += road.relayConnections() - before;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      for (const double micros : setUps(ports[i], 1, 10s).values) samples[i].values.push_back(micros / 1000);
    }
  }
  return samples;
}

Samples firstAnswersMs(std::uint16_t port, int count, Clock::duration limit) {
  Samples samples = setUps(port, count, limit);
  for (auto& value : samples.values) value /= 1000;
  return samples;
}

// What the proxy section compares: set-up and bulk through one road.
struct RoadFigures {
  Samples firstAnswers, pulls, pushes;
};

RoadFigures roadFigures(const Plan& plan) {
  RoadFigures figures;
  figures.firstAnswers = firstAnswersMs(entryPort, plan.proxyFirstAnswers, plan.limit);
  for (int round = 0; round < plan.bulkRounds; ++round) {
    figures.pulls.values.push_back(pullRound(entryPort, plan.bulkBytes));
    figures.pushes.values.push_back(pushRound(entryPort, plan.bulkBytes));
  }
  return figures;
}

// Milliseconds of each `adb -P PORT -s SERIAL shell echo hi`, start to end of the command.
Samples adbEchoes(std::uint16_t port, const std::string& serial, const Plan& plan) {
  Samples samples;
  const auto deadline = Clock::now() + plan.limit;
  for (int i = 0; i < plan.adbCommands && Clock::now() < deadline; ++i) {
    const auto start = Clock::now();
    const auto exit = runAdb({"-P", std::to_string(port), "-s", serial, "shell", "echo", "hi"});
    if (!exit) throw std::runtime_error("adb -P " + std::to_string(port) + " shell echo failed");
    samples.values.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return samples;
}

// Stands the byte service where the adb server was, runs `measure`, and brings the adb server
// and the device back, so that share mode can list the device again.
template <class Measure>
void withByteService(testing::EmulatedDevice& device, Measure measure) {
  auto service = replaceAdbServer(device);
  measure();
  service.reset();
  runAdb({"start-server"});
  if (const auto attached = device.attach(); !attached) throw std::runtime_error(attached.error().text);
}

// The real adb server with the emulated device attached; a server the bench started is stopped
// again at the end.
class AttachedDevice {
 public:
  AttachedDevice() : adbWasRunning_(portInUse(adbServerPort)) {
    runAdb({"start-server"});
    if (const auto attached = device_.attach(); !attached) throw std::runtime_error(attached.error().text);
  }
  ~AttachedDevice() {
    if (!adbWasRunning_) runAdb({"kill-server"});
  }
  testing::EmulatedDevice& device() { return device_; }

 private:
  bool adbWasRunning_;
  testing::EmulatedDevice device_;
};

// Only fresh connections through the road on loopback, as many as asked: a steady load to
// profile the set-up path with `perf record -p`.
int runSetUpsOnly(int count, std::ostream& report) {
  AttachedDevice attached;
  auto& device = attached.device();
  VarnwickRoad road(RoadSetting{systemAnchors, 0ms});
  road.shareAndConnect(device.serial());
  std::cerr << "bench: program " << road.programPid() << ", relay " << road.relayPid() << "\n";
  withByteService(device, [&] {
    const double before = cpuSeconds(road.programPid()), relayBefore = cpuSeconds(road.relayPid());
    const auto answers = firstAnswersMs(entryPort, count, std::chrono::hours(1));
    const auto perConnection = [&](double seconds) { return fixed(seconds * 1000 / count, 2); };
    report << "fresh connections: " << count << ", p50 " << fixed(answers.median(), 2)
           << " ms; CPU ms each: program " << perConnection(cpuSeconds(road.programPid()) - before)
           << ", relay " << perConnection(cpuSeconds(road.relayPid()) - relayBefore) << "\n";
  });
  return 0;
}

// Set-up over a played long link: a fresh connection after a quiet spell and one that follows
// another, both roads in the same run, and adb commands over the link.
std::string linkSection(const Plan& plan, testing::EmulatedDevice& device) {
  std::cerr << "bench: set-up over a 20 ms link\n";
  const RoadSetting setting{systemAnchors, linkDelay};
  VarnwickRoad road(setting);
  SshForward ssh(setting);
  road.shareAndConnect(device.serial());
  const std::vector<std::uint16_t> ports{ssh.port(), entryPort};
  Plan echoPlan = plan;
  echoPlan.adbCommands = plan.linkAdbCommands;
  const std::array<Samples, 2> echoes{adbEchoes(ssh.port(), device.serial(), echoPlan),
                                      adbEchoes(entryPort, device.serial(), echoPlan)};
  std::vector<Samples> following, quiet;
  int openedWhileQuiet = 0;
  withByteService(device, [&] {
    following = followingAnswersMs(ports, plan.linkFollowing);
    quiet = firstAfterQuietMs(ports, plan.linkQuietRounds, plan.linkQuiet, road, openedWhileQuiet);
  });
  const auto seconds = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  Table table({"Measure", "ssh -L", "Varnwick"});
  const auto pair = [&](const std::string& name, const Samples& ssh, const Samples& road, double scale) {
    table.row(name, {ssh.median() / scale, road.median() / scale}, 1);
  };
  pair("A connection " + std::to_string(followingGap.count()) +
           " ms after the one before, first answer, p50 round trips (n=" +
           std::to_string(following[1].values.size()) + ")",
       following[0], following[1], linkRoundTripMs);
  pair("The same, p50 ms", following[0], following[1], 1);
  pair("The first connection after " + seconds(plan.linkQuiet) +
           " s of quiet, first answer, p50 round trips (n=" + std::to_string(quiet[1].values.size()) + ")",
       quiet[0], quiet[1], linkRoundTripMs);
  pair("The same, p50 ms", quiet[0], quiet[1], 1);
  pair("`adb -P PORT shell echo hi` over the link, whole command, p50 ms (n=" +
           std::to_string(echoes[1].values.size()) + ")",
       echoes[0], echoes[1], 1);
  table.row({"Relay connections the program opened during the quiet spells (" +
                 std::to_string(plan.linkQuietRounds) + " × " + seconds(plan.linkQuiet) +
                 " s, both roles running)",
             "–", std::to_string(openedWhileQuiet)});
  std::ostringstream report;
  report << "### Set-up over a played link, " << fixed(linkRoundTripMs, 0) << " ms round trip\n\n"
         << "A forwarder releases each direction's bytes " << linkDelay.count()
         << " ms late (a new connection's first bytes a round trip later still, as behind a TCP handshake); "
            "it stands between each role and the relay, and between ssh and sshd. Round trips = time ÷ "
         << fixed(linkRoundTripMs, 0)
         << " ms. The forwarder acknowledges what it takes at once, so a write that Nagle's algorithm "
            "holds back until the far end acknowledges the one before it costs nothing here, where it "
            "costs a round trip on a real link; the relay connection's tests check that its opening "
            "sends each request with what was written before it.\n\n"
         << table.markdown() << "\nGoals: a following connection ≤ 4 round trips p50 (now "
         << fixed(following[1].median() / linkRoundTripMs / 4, 2)
         << "× the goal); after quiet no worse than a fresh "
            "connection's 8–9; `adb shell echo` over the link ≤ 1.5 × ssh -L's (now "
         << fixed(echoes[0].median() > 0 ? echoes[1].median() / echoes[0].median() / 1.5 : 0, 2)
         << "× the goal).\n\n"
         << "After a quiet spell the road needs 8 round trips before the first answer: the client "
            "tunnel's TCP, TLS 1.3 and WebSocket upgrade (3), the relay's tunnel-open to the agent link "
            "(½), the device tunnel's TCP, TLS 1.3 and upgrade (3), the request across and its answer "
            "back (1, less the ½ the request waited at the relay already). Each tunnel leaves a spare "
            "connection of its role through TCP and TLS for a few seconds, so a connection that "
            "follows sends only the two upgrades (about 3 round trips in all). ssh -L needs only the "
            "request and its answer over its standing session (1) plus opening a channel (1).\n";
  return report.str();
}

// Reads the relay's /metrics and /status once a second, more often than a Prometheus server
// and a status page would, until destroyed.
class AdminScraper {
 public:
  explicit AdminScraper(std::uint16_t port) : thread_([this, port] { scrape(port); }) {}
  ~AdminScraper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  AdminScraper(const AdminScraper&) = delete;
  AdminScraper& operator=(const AdminScraper&) = delete;

  // Rounds in which both pages answered 200.
  int answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  void scrape(std::uint16_t port) {
    std::unique_lock lock(mutex_);
    do {
      lock.unlock();
      bool answered = false;
      try {
        answered = testing::httpGet(port, "/metrics").status == 200 &&
                   testing::httpGet(port, "/status").status == 200;
      } catch (const std::exception&) {
        // Counted as a round without an answer.
      }
      lock.lock();
      if (answered) ++answered_;
    } while (!wake_.wait_for(lock, 1s, [this] { return stopping_; }));
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int answered_ = 0;
  std::thread thread_;
};

// What the relay spends under one setting, summed over its turns.
struct SettingCosts {
  std::string name;
  RoadSetting setting;
  Samples firstAnswers, pulls, pushes;
  double connectionCpuSeconds = 0, pullCpuSeconds = 0, pushCpuSeconds = 0;
  std::uint64_t pulledBytes = 0, pushedBytes = 0;
};

void addTurn(const Plan& plan, testing::EmulatedDevice& device, SettingCosts& costs) {
  VarnwickRoad road(costs.setting);
  road.shareAndConnect(device.serial());
  std::optional<AdminScraper> scraper;
  if (road.adminPort() != 0) scraper.emplace(road.adminPort());
  withByteService(device, [&] {
    const pid_t relay = road.relayPid();
    double before = cpuSeconds(relay);
    const auto answers = firstAnswersMs(entryPort, plan.settingFirstAnswers, plan.limit);
    costs.connectionCpuSeconds += cpuSeconds(relay) - before;
    costs.firstAnswers.values.insert(costs.firstAnswers.values.end(), answers.values.begin(),
                                     answers.values.end());
    for (int round = 0; round < plan.bulkRounds; ++round) {
      before = cpuSeconds(relay);
      costs.pulls.values.push_back(pullRound(entryPort, plan.bulkBytes));
      costs.pullCpuSeconds += cpuSeconds(relay) - before;
      costs.pulledBytes += plan.bulkBytes;
      before = cpuSeconds(relay);
      costs.pushes.values.push_back(pushRound(entryPort, plan.bulkBytes));
      costs.pushCpuSeconds += cpuSeconds(relay) - before;
      costs.pushedBytes += plan.bulkBytes;
    }
  });
  if (scraper && scraper->answered() == 0)
    throw std::runtime_error("the relay's admin listener never answered");
}

// The relay with a named, limited token and its admin listener read every second, against the
// relay with a plain tokens file.
std::string settingSection(const Plan& plan, testing::EmulatedDevice& device) {
  std::vector<SettingCosts> settings(2);
  settings[0].name = "plain tokens file";
  settings[1].name = "named token, limits, admin read each second";
  for (auto& costs : settings) costs.setting = RoadSetting{systemAnchors, 0ms};
  settings[1].setting.operatorSetting = true;
  // Turns rather than one setting after the other, so that a busy spell on the machine falls on
  // every setting alike.
  for (int turn = 0; turn < plan.settingTurns; ++turn) {
    for (auto& costs : settings) addTurn(plan, device, costs);
  }

  std::ostringstream report;
  report << "### What the relay's operator setting costs\n\n"
         << "The road on loopback under each relay setting in turn (" << plan.settingTurns
         << " turns): fresh connections, then " << plan.bulkRounds << " pulls and pushes of "
         << (plan.bulkBytes >> 20)
         << " MiB. The operator setting names the token and gives it "
            "limits far above the bench's use (`max-devices=1000 max-tunnels=100000 rate=100GB/s`) and "
            "opens `--admin`, whose /metrics and /status the bench reads every second. Every setting "
            "counts each token's bytes and logs each tunnel's opening and end.\n\n";
  Table table({"Measure", settings[0].name, settings[1].name, "operator ÷ plain"});
  const auto settingRow = [&](const std::string& name, auto figure, int digits) {
    const double plain = figure(settings[0]), named = figure(settings[1]);
    table.row({name, fixed(plain, digits), fixed(named, digits), fixed(plain > 0 ? named / plain : 0, 2)});
  };
  const auto perGb = [](double seconds, std::uint64_t bytes) {
    return bytes ? seconds * 1e9 / static_cast<double>(bytes) : 0;
  };
  settingRow(
      "Fresh connection, first answer, p50 ms (n=" +
          std::to_string(settings.back().firstAnswers.values.size()) + ")",
      [](const SettingCosts& c) { return c.firstAnswers.median(); }, 2);
  settingRow(
      "Fresh connection, p99 ms", [](const SettingCosts& c) { return c.firstAnswers.percentile(99); }, 2);
  settingRow(
      "Fresh connection, relay CPU ms",
      [](const SettingCosts& c) {
        return c.firstAnswers.values.empty()
                   ? 0
                   : c.connectionCpuSeconds * 1000 / static_cast<double>(c.firstAnswers.values.size());
      },
      3);
  settingRow(
      "Pull, MiB/s (median)", [](const SettingCosts& c) { return c.pulls.median(); }, 1);
  settingRow(
      "Push, MiB/s (median)", [](const SettingCosts& c) { return c.pushes.median(); }, 1);
  settingRow(
      "Pull, relay CPU-s per GB",
      [&](const SettingCosts& c) { return perGb(c.pullCpuSeconds, c.pulledBytes); }, 3);
  settingRow(
      "Push, relay CPU-s per GB",
      [&](const SettingCosts& c) { return perGb(c.pushCpuSeconds, c.pushedBytes); }, 3);
  report
      << table.markdown()
      << "\nGoal: the operator setting within the noise of the plain one (ratios near 1.00; the machine is "
         "shared, so a few per cent either way is noise).\n\n";
  return report.str();
}

int run(const Plan& plan, std::ostream& report) {
  AttachedDevice attached;
  auto& device = attached.device();
  RoadFigures straight;

  {
    std::cerr << "bench: set-up on loopback\n";
    const RoadSetting setting{systemAnchors, 0ms};
    VarnwickRoad road(setting);
    SshForward ssh(setting);
    road.shareAndConnect(device.serial());
    const std::array<std::uint16_t, 3> ports{adbServerPort, ssh.port(), entryPort};
    std::array<Samples, 3> echoes;
    for (int i = 0; i < 3; ++i) echoes[i] = adbEchoes(ports[i], device.serial(), plan);
    std::array<Samples, 3> answers;
    // CPU milliseconds each side spends per fresh connection: steadier than time on a busy machine.
    std::array<double, 2> roadCpuMs{}, sshCpuMs{};
    withByteService(device, [&] {
      for (int i = 0; i < 3; ++i) {
        const std::array<pid_t, 2> sides = i == 2 ? std::array{road.programPid(), road.relayPid()}
                                                  : std::array{ssh.clientPid(), ssh.serverPid()};
        const std::array<double, 2> before{cpuSeconds(sides[0], true), cpuSeconds(sides[1], true)};
        answers[i] = firstAnswersMs(ports[i], plan.firstAnswers, plan.limit);
        auto& cpuMs = i == 2 ? roadCpuMs : sshCpuMs;
        for (int side = 0; side < 2; ++side) {
          cpuMs[side] = (cpuSeconds(sides[side], true) - before[side]) * 1000 /
                        static_cast<double>(std::max<std::size_t>(1, answers[i].values.size()));
        }
      }
      straight = roadFigures(plan);
    });
    Table table({"Measure", "direct", "ssh -L", "Varnwick", "Varnwick ÷ ssh"});
    const auto ratioRow = [&](const std::string& name, const std::array<Samples, 3>& samples, double p) {
      const double ssh = samples[1].percentile(p), road = samples[2].percentile(p);
      table.row(name, {samples[0].percentile(p), ssh, road, ssh > 0 ? road / ssh : 0}, 2);
    };
    const std::string answerCount = std::to_string(answers[2].values.size());
    const std::string echoCount = std::to_string(echoes[2].values.size());
    ratioRow("Fresh connection, connect → first answer, p50 ms (n=" + answerCount + ")", answers, 50);
    ratioRow("Fresh connection, p99 ms", answers, 99);
    ratioRow("`adb -P PORT shell echo hi`, whole command, p50 ms (n=" + echoCount + ")", echoes, 50);
    ratioRow("`adb -P PORT shell echo hi`, p99 ms", echoes, 99);
    const auto cpuRow = [&](const std::string& name, double ssh, double road) {
      table.row({name, "–", fixed(ssh, 2), fixed(road, 2), fixed(ssh > 0 ? road / ssh : 0, 2)});
    };
    cpuRow("Fresh connection, CPU ms of the program / ssh client", sshCpuMs[0], roadCpuMs[0]);
    cpuRow("Fresh connection, CPU ms of the relay / sshd", sshCpuMs[1], roadCpuMs[1]);
    report << "### Set-up on loopback, SSL_CERT_DIR=" << systemAnchors << "\n\n"
           << table.markdown() << "\nGoals: first answer ≤ 5 ms p50 (now "
           << fixed(answers[2].median() / 5, 2)
           << "× the goal); `adb shell echo` through the road ≤ 40 ms median (now "
           << fixed(echoes[2].median() / 40, 2) << "× the goal).\n\n";
  }

  {
    std::cerr << "bench: the road through HAProxy\n";
    VarnwickRoad road(RoadSetting{systemAnchors, 0ms, true});
    road.shareAndConnect(device.serial());
    RoadFigures proxied;
    withByteService(device, [&] { proxied = roadFigures(plan); });
    Table table({"Measure", "straight to the relay", "through HAProxy", "HAProxy ÷ straight"});
    const auto proxyRow = [&](const std::string& name, double direct, double proxy, int digits) {
      table.row(
          {name, fixed(direct, digits), fixed(proxy, digits), fixed(direct > 0 ? proxy / direct : 0, 2)});
    };
    report << "### The road through HAProxy\n\n"
           << "`varnwick-relay --plain` behind HAProxy with relay-server/deploy/haproxy.cfg as it is (TLS "
              "ends at the "
              "proxy), against the same relay serving TLS itself; SSL_CERT_DIR="
           << systemAnchors << ".\n\n";
    const std::string count = std::to_string(proxied.firstAnswers.values.size());
    proxyRow("Fresh connection, first answer, p50 ms (n=" + count + ")", straight.firstAnswers.median(),
             proxied.firstAnswers.median(), 2);
    proxyRow("Fresh connection, p99 ms", straight.firstAnswers.percentile(99),
             proxied.firstAnswers.percentile(99), 2);
    const std::string bulk = std::to_string(plan.bulkBytes >> 20) + " MiB, MiB/s (median of " +
                             std::to_string(plan.bulkRounds) + ")";
    proxyRow("Pull, device → client, " + bulk, straight.pulls.median(), proxied.pulls.median(), 1);
    proxyRow("Push, client → device, " + bulk, straight.pushes.median(), proxied.pushes.median(), 1);
    report << table.markdown() << "\n";
  }

  std::cerr << "bench: the relay's operator setting\n";
  report << settingSection(plan, device);
  report << linkSection(plan, device);
  return 0;
}

}  // namespace
}  // namespace varnwick::bench

int main(int argc, char** argv) {
  using namespace varnwick::bench;
  Plan plan;
  int setUpsOnly = 0;
  // Only the section over the long link, or only the one on the relay's settings: for
  // before/after comparisons of the set-up's round trips and of what the relay spends.
  bool linkOnly = false, settingsOnly = false;
  const std::vector<Option> options{
      {"--smoke", false, [&](auto&) { plan = smokePlan(); }},
      {"--link-only", false, [&](auto&) { linkOnly = true; }},
      {"--settings-only", false, [&](auto&) { settingsOnly = true; }},
      {"--set-ups-only", true, [&](auto& count) { setUpsOnly = std::stoi(count); }}};
  return driverMain(
      argc, argv,
      "varnwick_setup_bench [--smoke] [--out FILE] [--set-ups-only COUNT | --link-only | "
      "--settings-only]",
      options, [&](std::ostream& report) {
        // Checked before the device is attached to the adb server: another program's
        // run is left alone.
        for (const std::uint16_t port : {controlPort, entryPort}) {
          if (portInUse(port)) {
            throw std::runtime_error("port " + std::to_string(port) + " is taken by another program");
          }
        }
        if (setUpsOnly > 0) return runSetUpsOnly(setUpsOnly, report);
        if (linkOnly || settingsOnly) {
          AttachedDevice attached;
          report << (linkOnly ? linkSection(plan, attached.device())
                              : settingSection(plan, attached.device()));
          return 0;
        }
        return run(plan, report);
      });
}
