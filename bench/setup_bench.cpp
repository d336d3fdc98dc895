// The set-up driver: what a fresh connection costs before its first answer, through the road,
// an SSH forward and plain loopback, with the machine's own trust anchors in place as on a
// desktop (SSL_CERT_DIR=/etc/ssl/certs), first on loopback, then with the relay behind HAProxy,
// then under the relay's operator setting against its plain one, then over a played 20 ms link.
// Prints one Markdown report; --smoke runs every measurement briefly, --out FILE also writes it,
// --link-only measures only over the long link, --settings-only only the relay settings.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/byte_service.hpp"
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

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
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

std::string row(const std::string& measure, const std::vector<double>& values, int digits) {
  std::string text = "| " + measure + " |";
  for (const double value : values) text += " " + fixed(value, digits) + " |";
  return text + "\n";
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
int runSetUpsOnly(int count) {
  AttachedDevice attached;
  auto& device = attached.device();
  VarnwickRoad road(RoadSetting{systemAnchors, 0ms});
  road.shareAndConnect(device.serial());
  std::cerr << "bench: program " << road.programPid() << ", relay " << road.relayPid() << "\n";
  withByteService(device, [&] {
    const double before = cpuSeconds(road.programPid()), relayBefore = cpuSeconds(road.relayPid());
    const auto answers = firstAnswersMs(entryPort, count, std::chrono::hours(1));
    const auto perConnection = [&](double seconds) { return fixed(seconds * 1000 / count, 2); };
    std::cout << "fresh connections: " << count << ", p50 " << fixed(answers.median(), 2)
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
  const auto pair = [&](const std::string& name, const Samples& ssh, const Samples& road, double scale,
                        int digits) {
    return row(name, {ssh.median() / scale, road.median() / scale}, digits);
  };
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
         << "| Measure | ssh -L | Varnwick |\n|---|---:|---:|\n"
         << pair("A connection " + std::to_string(followingGap.count()) +
                     " ms after the one before, first answer, p50 round trips (n=" +
                     std::to_string(following[1].values.size()) + ")",
                 following[0], following[1], linkRoundTripMs, 1)
         << pair("The same, p50 ms", following[0], following[1], 1, 1)
         << pair("The first connection after " + seconds(plan.linkQuiet) +
                     " s of quiet, first answer, p50 round trips (n=" +
                     std::to_string(quiet[1].values.size()) + ")",
                 quiet[0], quiet[1], linkRoundTripMs, 1)
         << pair("The same, p50 ms", quiet[0], quiet[1], 1, 1)
         << pair("`adb -P PORT shell echo hi` over the link, whole command, p50 ms (n=" +
                     std::to_string(echoes[1].values.size()) + ")",
                 echoes[0], echoes[1], 1, 1)
         << "| Relay connections the program opened during the quiet spells (" << plan.linkQuietRounds
         << " × " << seconds(plan.linkQuiet) << " s, both roles running) | – | " << openedWhileQuiet << " |\n"
         << "\nGoals: a following connection ≤ 4 round trips p50 (now "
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
        answered = testing::httpGet(port, "/metrics").status == 200 && testing::httpGet(port, "/status").status == 200;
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
    costs.firstAnswers.values.insert(costs.firstAnswers.values.end(), answers.values.begin(), answers.values.end());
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
  if (scraper && scraper->answered() == 0) throw std::runtime_error("the relay's admin listener never answered");
}

// The relay with a named, limited token and its admin listener read every second, against the
// relay with a plain tokens file; with VARNWICK_BENCH_BASELINE_RELAY naming an older relay
// program (VARNWICK_BENCH_BASELINE_NAME what it is), that one too.
std::string settingSection(const Plan& plan, testing::EmulatedDevice& device) {
  std::vector<SettingCosts> settings;
  if (const char* baseline = std::getenv("VARNWICK_BENCH_BASELINE_RELAY"); baseline && *baseline) {
    const char* name = std::getenv("VARNWICK_BENCH_BASELINE_NAME");
    RoadSetting setting{systemAnchors, 0ms};
    setting.relayProgram = baseline;
    settings.push_back({name && *name ? name : "older relay", setting});
  }
  settings.push_back({"plain tokens file", RoadSetting{systemAnchors, 0ms}});
  RoadSetting operatorSetting{systemAnchors, 0ms};
  operatorSetting.operatorSetting = true;
  settings.push_back({"named token, limits, admin read each second", operatorSetting});
  // Turns rather than one setting after the other, so that a busy spell on the machine falls on
  // every setting alike.
  for (int turn = 0; turn < plan.settingTurns; ++turn) {
    for (auto& costs : settings) addTurn(plan, device, costs);
  }

  std::ostringstream report;
  report << "### What the relay's operator setting costs\n\n"
         << "The road on loopback under each relay setting in turn (" << plan.settingTurns
         << " turns): fresh connections, then " << plan.bulkRounds << " pulls and pushes of "
         << (plan.bulkBytes >> 20) << " MiB. The operator setting names the token and gives it "
            "limits far above the bench's use (`max-devices=1000 max-tunnels=100000 rate=100GB/s`) and "
            "opens `--admin`, whose /metrics and /status the bench reads every second. Every setting "
            "counts each token's bytes and logs each tunnel's opening and end; the older relay, when "
            "shown, is from before either.\n\n| Measure |";
  for (const auto& costs : settings) report << " " << costs.name << " |";
  const bool older = settings.size() == 3;
  report << " operator ÷ plain |" << (older ? " operator ÷ older |" : "") << "\n|---|";
  for (std::size_t i = 0; i <= settings.size() + (older ? 1 : 0); ++i) report << "---:|";
  report << "\n";
  const auto settingRow = [&](const std::string& name, auto figure, int digits) {
    std::vector<double> values;
    for (const auto& costs : settings) values.push_back(figure(costs));
    const double plain = values[values.size() - 2];
    const auto ratio = [&](double base) { return " " + fixed(base > 0 ? values.back() / base : 0, 2) + " |"; };
    std::string line = row(name, values, digits);
    line.pop_back();  // the row's newline: the ratios follow
    report << line << ratio(plain) << (older ? ratio(values.front()) : "") << "\n";
  };
  const auto perGb = [](double seconds, std::uint64_t bytes) { return bytes ? seconds * 1e9 / bytes : 0; };
  settingRow("Fresh connection, first answer, p50 ms (n=" +
                 std::to_string(settings.back().firstAnswers.values.size()) + ")",
             [](const SettingCosts& c) { return c.firstAnswers.median(); }, 2);
  settingRow("Fresh connection, p99 ms", [](const SettingCosts& c) { return c.firstAnswers.percentile(99); }, 2);
  settingRow("Fresh connection, relay CPU ms",
             [](const SettingCosts& c) {
               return c.firstAnswers.values.empty() ? 0 : c.connectionCpuSeconds * 1000 / c.firstAnswers.values.size();
             },
             3);
  settingRow("Pull, MiB/s (median)", [](const SettingCosts& c) { return c.pulls.median(); }, 1);
  settingRow("Push, MiB/s (median)", [](const SettingCosts& c) { return c.pushes.median(); }, 1);
  settingRow("Pull, relay CPU-s per GB", [&](const SettingCosts& c) { return perGb(c.pullCpuSeconds, c.pulledBytes); }, 3);
  settingRow("Push, relay CPU-s per GB", [&](const SettingCosts& c) { return perGb(c.pushCpuSeconds, c.pushedBytes); }, 3);
  report << "\nGoal: the operator setting within the noise of the plain one" << (older ? " and of the older relay" : "")
         << " (ratios near 1.00; the machine is shared, so a few per cent either way is noise).\n\n";
  return report.str();
}

// Only the section on the relay's settings, for before/after comparisons of what the relay spends.
int runSettingsOnly(const Plan& plan) {
  AttachedDevice attached;
  std::cout << settingSection(plan, attached.device());
  return 0;
}

// Only the section over the long link, for before/after comparisons of the set-up's round trips.
int runLinkOnly(const Plan& plan) {
  AttachedDevice attached;
  std::cout << linkSection(plan, attached.device());
  return 0;
}

int run(const Plan& plan, const std::string& outFile) {
  AttachedDevice attached;
  auto& device = attached.device();
  std::ostringstream report;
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
                        std::max<std::size_t>(1, answers[i].values.size());
        }
      }
      straight = roadFigures(plan);
    });
    report << "### Set-up on loopback, SSL_CERT_DIR=" << systemAnchors << "\n\n"
           << "| Measure | direct | ssh -L | Varnwick | Varnwick ÷ ssh |\n|---|---:|---:|---:|---:|\n";
    const auto ratioRow = [&](const std::string& name, const std::array<Samples, 3>& samples, double p) {
      const double ssh = samples[1].percentile(p), road = samples[2].percentile(p);
      report << row(name, {samples[0].percentile(p), ssh, road, ssh > 0 ? road / ssh : 0}, 2);
    };
    const std::string answerCount = std::to_string(answers[2].values.size());
    const std::string echoCount = std::to_string(echoes[2].values.size());
    ratioRow("Fresh connection, connect → first answer, p50 ms (n=" + answerCount + ")", answers, 50);
    ratioRow("Fresh connection, p99 ms", answers, 99);
    ratioRow("`adb -P PORT shell echo hi`, whole command, p50 ms (n=" + echoCount + ")", echoes, 50);
    ratioRow("`adb -P PORT shell echo hi`, p99 ms", echoes, 99);
    const auto cpuRow = [&](const std::string& name, double ssh, double road) {
      report << "| " << name << " | – | " << fixed(ssh, 2) << " | " << fixed(road, 2) << " | "
             << fixed(ssh > 0 ? road / ssh : 0, 2) << " |\n";
    };
    cpuRow("Fresh connection, CPU ms of the program / ssh client", sshCpuMs[0], roadCpuMs[0]);
    cpuRow("Fresh connection, CPU ms of the relay / sshd", sshCpuMs[1], roadCpuMs[1]);
    report << "\nGoals: first answer ≤ 5 ms p50 (now " << fixed(answers[2].median() / 5, 2)
           << "× the goal); `adb shell echo` through the road ≤ 40 ms median (now "
           << fixed(echoes[2].median() / 40, 2) << "× the goal).\n\n";
  }

  {
    std::cerr << "bench: the road through HAProxy\n";
    VarnwickRoad road(RoadSetting{systemAnchors, 0ms, true});
    road.shareAndConnect(device.serial());
    RoadFigures proxied;
    withByteService(device, [&] { proxied = roadFigures(plan); });
    const auto proxyRow = [&](const std::string& name, double direct, double proxy, int digits) {
      report << "| " << name << " | " << fixed(direct, digits) << " | " << fixed(proxy, digits) << " | "
             << fixed(direct > 0 ? proxy / direct : 0, 2) << " |\n";
    };
    report << "### The road through HAProxy\n\n"
           << "`varnwick-relay --plain` behind HAProxy with relay-server/deploy/haproxy.cfg as it is (TLS "
              "ends at the "
              "proxy), against the same relay serving TLS itself; SSL_CERT_DIR="
           << systemAnchors << ".\n\n"
           << "| Measure | straight to the relay | through HAProxy | HAProxy ÷ straight "
              "|\n|---|---:|---:|---:|\n";
    const std::string count = std::to_string(proxied.firstAnswers.values.size());
    proxyRow("Fresh connection, first answer, p50 ms (n=" + count + ")", straight.firstAnswers.median(),
             proxied.firstAnswers.median(), 2);
    proxyRow("Fresh connection, p99 ms", straight.firstAnswers.percentile(99),
             proxied.firstAnswers.percentile(99), 2);
    const std::string bulk = std::to_string(plan.bulkBytes >> 20) + " MiB, MiB/s (median of " +
                             std::to_string(plan.bulkRounds) + ")";
    proxyRow("Pull, device → client, " + bulk, straight.pulls.median(), proxied.pulls.median(), 1);
    proxyRow("Push, client → device, " + bulk, straight.pushes.median(), proxied.pushes.median(), 1);
    report << "\n";
  }

  std::cerr << "bench: the relay's operator setting\n";
  report << settingSection(plan, device);
  report << linkSection(plan, device);
  std::cout << report.str();
  if (!outFile.empty()) std::ofstream(outFile) << report.str();
  return 0;
}

}  // namespace
}  // namespace varnwick::bench

int main(int argc, char** argv) {
  varnwick::bench::Plan plan;
  std::string outFile;
  int setUpsOnly = 0;
  bool linkOnly = false;
  bool settingsOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--smoke") {
      plan = varnwick::bench::smokePlan();
    } else if (argument == "--out" && i + 1 < argc) {
      outFile = argv[++i];
    } else if (argument == "--link-only") {
      linkOnly = true;
    } else if (argument == "--settings-only") {
      settingsOnly = true;
    } else if (argument == "--set-ups-only" && i + 1 < argc) {
      setUpsOnly = std::stoi(argv[++i]);
    } else {
      std::cerr
          << "usage: varnwick_setup_bench [--smoke] [--out FILE] [--set-ups-only COUNT | --link-only | "
             "--settings-only]\n";
      return 2;
    }
  }
  try {
    // Checked before the device is attached to the adb server: another program's run is left alone.
    for (const std::uint16_t port : {varnwick::bench::controlPort, varnwick::bench::entryPort}) {
      if (varnwick::bench::portInUse(port)) {
        throw std::runtime_error("port " + std::to_string(port) + " is taken by another program");
      }
    }
    if (setUpsOnly > 0) return varnwick::bench::runSetUpsOnly(setUpsOnly);
    if (linkOnly) return varnwick::bench::runLinkOnly(plan);
    if (settingsOnly) return varnwick::bench::runSettingsOnly(plan);
    return varnwick::bench::run(plan, outFile);
  } catch (const std::exception& failure) {
    std::cerr << "bench: " << failure.what() << "\n";
    return 1;
  }
}
