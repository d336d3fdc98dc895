// The distance driver: the road (the program sharing on one emulated machine, varnwick-relay on
// another, the program connecting on a third) beside an SSH local forward and plain TCP over the
// same delaying links, at a few link shapes. Prints one Markdown section; --smoke runs one short
// link briefly, --both-ways only traffic both ways at once over 80 ms, --first-answers only the
// first answers and no adb measures, --out FILE also writes it. It needs
// root for the network namespaces and prints a skip line instead where it cannot make them.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/byte_service.hpp"
#include "bench/distant_road.hpp"
#include "bench/emulated_links.hpp"
#include "bench/report.hpp"
#include "bench/road_measures.hpp"
#include "bench/road_paths.hpp"
#include "tests/support/emulated_device.hpp"

namespace varnwick::bench {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

struct Profile {
  std::string name;
  std::chrono::milliseconds roundTrip;
  std::uint64_t bytesPerSecond;  // on each delayed link, 0: no limit
  std::uint64_t bulkBytes;       // each bulk transfer, and the adb echo
  // What each bottleneck queues before it drops, in time at its rate: a round trip of the path
  // (a deep buffer, as many home links have) unless a profile says otherwise.
  std::chrono::milliseconds queue = roundTrip;
};

struct Plan {
  std::vector<Profile> profiles{{"40 ms, 100 Mbit/s", 40ms, 12'500'000, 16ull << 20},
                                {"80 ms, 100 Mbit/s", 80ms, 12'500'000, 32ull << 20},
                                {"200 ms, 20 Mbit/s", 200ms, 2'500'000, 8ull << 20}};
  int setUpCount = 5;
  Clock::duration quiet = 30s;
  int echoCount = 5;
  // Only traffic both ways at once, a few rounds (no adb, no quiet): for before/after comparisons.
  int bothWaysRounds = 0;
  // Only the first answers (no adb, no bulk): for before/after comparisons of the set-up.
  bool firstAnswersOnly = false;
  // The whole run's last resort: past it, everything is torn down and the run fails.
  Clock::duration overstay = 12min;
};

Plan bothWaysPlan() {
  Plan plan;
  // The same link with its deep queue and with a shallow one: the queue decides how long one
  // direction's acknowledgements wait behind the other direction's data.
  plan.profiles = {{"80 ms, 100 Mbit/s, 80 ms queue", 80ms, 12'500'000, 32ull << 20, 80ms},
                   {"80 ms, 100 Mbit/s, 20 ms queue", 80ms, 12'500'000, 32ull << 20, 20ms}};
  plan.bothWaysRounds = 3;
  plan.overstay = 5min;
  return plan;
}

Plan firstAnswersPlan() {
  Plan plan;
  plan.firstAnswersOnly = true;
  plan.overstay = 6min;
  return plan;
}

Plan smokePlan() {
  Plan plan;
  plan.profiles = {{"40 ms, 100 Mbit/s", 40ms, 12'500'000, 1ull << 20}};
  plan.setUpCount = 2;
  plan.quiet = 1s;
  plan.echoCount = 2;
  plan.overstay = 3min;
  return plan;
}

// One row of a profile's table; a negative figure is a path the measure does not take.
struct Row {
  std::string measure;
  std::array<double, 3> values;  // direct, ssh -L, road
  int digits = 1;
};

std::string table(const std::vector<Row>& rows) {
  const auto cell = [](double value, int digits) {
    return value < 0 ? std::string("–") : fixed(value, digits);
  };
  const auto ratio = [](double of, double to) {
    return of > 0 && to > 0 ? fixed(of / to, 2) : std::string("–");
  };
  Table table({"Measure", "direct", "ssh -L", "Varnwick", "Varnwick ÷ direct", "Varnwick ÷ ssh"});
  for (const auto& [measure, v, digits] : rows) {
    table.row({measure, cell(v[0], digits), cell(v[1], digits), cell(v[2], digits), ratio(v[2], v[0]),
               ratio(v[2], v[1])});
  }
  return table.markdown();
}

// `adb -P port -s serial shell cat` fed `bytes` pattern bytes: seconds until all of them came
// back unchanged, or nothing when they did not within `limit`.
std::optional<double> catEcho(std::uint16_t port, const std::string& serial, std::uint64_t bytes,
                              Clock::duration limit) {
  int toAdb[2], fromAdb[2];
  if (pipe(toAdb) != 0) throw std::runtime_error("pipe failed");
  if (pipe(fromAdb) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> words{"/usr/bin/adb", "-P", std::to_string(port), "-s", serial, "shell", "cat"};
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    dup2(toAdb[0], 0);
    dup2(fromAdb[1], 1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(toAdb[0]);
  close(fromAdb[1]);
  // A writer of its own, so that adb's reading and writing both go on at once; it ends with the
  // child at the latest (its writes then fail).
  std::thread writer([fd = toAdb[1], bytes] {
    std::vector<char> chunk(ioChunk);
    for (std::uint64_t sent = 0; sent < bytes;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      fillPattern(chunk.data(), size, sent);
      const ssize_t n = write(fd, chunk.data(), size);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
  });
  PatternCheck check;
  bool intact = true;
  std::vector<char> buffer(ioChunk);
  const auto deadline = start + limit;
  while (intact && check.seen() < bytes && Clock::now() < deadline) {
    pollfd ready{fromAdb[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (poll(&ready, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    const ssize_t n = read(fromAdb[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    intact = check.check(buffer.data(), static_cast<std::size_t>(n));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool complete = intact && check.seen() == bytes;
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  writer.join();
  close(toAdb[1]);
  close(fromAdb[0]);
  if (!complete) return std::nullopt;
  return seconds;
}

// Milliseconds of each `adb -P port -s serial shell echo hi`, one after the other.
Samples shellEchoes(std::uint16_t port, const std::string& serial, int count) {
  Samples samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!runAdb({"-P", std::to_string(port), "-s", serial, "shell", "echo", "hi"})) {
      throw std::runtime_error("adb shell echo failed through port " + std::to_string(port));
    }
    samples.values.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return samples;
}

struct AdbFigures {
  Samples echoSsh, echoRoad;
  std::optional<double> catSsh, catRoad;
};

struct Endpoints {
  tcp::endpoint direct, ssh, road;
  std::array<tcp::endpoint, 3> all() const { return {direct, ssh, road}; }
};

// The byte measures of one profile, from the connecting machine.
// Only traffic both ways at once, medians of a few rounds.
std::vector<Row> bothWaysRows(const Profile& profile, const Plan& plan, const Endpoints& to,
                              std::string& goals) {
  std::array<Samples, 3> pull, push, echo;
  for (int round = 0; round < plan.bothWaysRounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      const auto both = bothWays(to.all()[i], profile.bulkBytes);
      pull[i].values.push_back(both.pull);
      push[i].values.push_back(both.push);
      echo[i].values.push_back(echoRound(to.all()[i], profile.bulkBytes));
    }
  }
  const auto medians = [](const std::array<Samples, 3>& samples) {
    return std::array<double, 3>{samples[0].median(), samples[1].median(), samples[2].median()};
  };
  const std::string rounds = "median of " + std::to_string(plan.bothWaysRounds);
  goals =
      "push beside a pull ≥ 0.9× plain TCP's (now " + fixed(push[2].median() / push[0].median(), 2) + "×)";
  return {{"Both at once: pull, " + std::to_string(profile.bulkBytes >> 20) + " MiB, MiB/s (" + rounds + ")",
           medians(pull), 1},
          {"Both at once: push, MiB/s (" + rounds + ")", medians(push), 1},
          {"Echo through one connection, each way, MiB/s (" + rounds + ")", medians(echo), 1}};
}

std::vector<Row> byteRows(const Profile& profile, const Plan& plan, const Endpoints& to, std::string& goals) {
  const double roundTrip = roundTrips(to.direct, 1, 20, 10s).median() / 1000;
  std::vector<Row> rows{{"Round trip, open connection, plain TCP p50 ms", {roundTrip, -1, -1}, 1}};
  // The quiet first: each path was last used by the measures before (or the previous profile).
  std::this_thread::sleep_for(plan.quiet);
  std::array<double, 3> afterQuiet{}, backToBack{}, spaced{};
  for (int i = 0; i < 3; ++i) afterQuiet[i] = setUps(to.all()[i], 1, 20s).median() / 1000;
  for (int i = 0; i < 3; ++i) backToBack[i] = setUps(to.all()[i], plan.setUpCount, 60s).median() / 1000;
  for (int i = 0; i < 3; ++i) spaced[i] = setUps(to.all()[i], plan.setUpCount, 60s, 500ms).median() / 1000;
  const auto trips = [roundTrip](std::array<double, 3> ms) {
    for (auto& value : ms) value /= roundTrip;
    return ms;
  };
  const std::string quiet = fixed(std::chrono::duration<double>(plan.quiet).count(), 0);
  const std::string n = "n=" + std::to_string(plan.setUpCount);
  rows.push_back({"First answer after " + quiet + " s of quiet, ms", afterQuiet, 0});
  rows.push_back({"First answer after " + quiet + " s of quiet, round trips", trips(afterQuiet), 2});
  rows.push_back({"First answer back to back, p50 ms (" + n + ")", backToBack, 0});
  rows.push_back({"First answer back to back, round trips", trips(backToBack), 2});
  rows.push_back({"First answer 0.5 s apart, p50 ms (" + n + ")", spaced, 0});
  rows.push_back({"First answer 0.5 s apart, round trips", trips(spaced), 2});
  if (plan.firstAnswersOnly) {
    goals = "first answer after quiet ≤ 2.5 round trips (now " + fixed(trips(afterQuiet)[2], 2) +
            "), following ones ≤ 1.6 (now " + fixed(trips(backToBack)[2], 2) + " back to back, " +
            fixed(trips(spaced)[2], 2) + " 0.5 s apart)";
    return rows;
  }

  std::array<double, 3> pull{}, push{}, bothPull{}, bothPush{};
  for (int i = 0; i < 3; ++i) {
    pull[i] = pullRound(to.all()[i], profile.bulkBytes);
    push[i] = pushRound(to.all()[i], profile.bulkBytes);
    const auto both = bothWays(to.all()[i], profile.bulkBytes);
    bothPull[i] = both.pull;
    bothPush[i] = both.push;
  }
  const std::string size = std::to_string(profile.bulkBytes >> 20) + " MiB";
  rows.push_back({"Pull, device → client, " + size + ", MiB/s", pull, 1});
  rows.push_back({"Push, client → device, " + size + ", MiB/s", push, 1});
  rows.push_back({"Both at once: pull, MiB/s", bothPull, 1});
  rows.push_back({"Both at once: push, MiB/s", bothPush, 1});
  goals = "first answer after quiet ≤ 2.5 round trips (now " + fixed(trips(afterQuiet)[2], 2) +
          "), following ones ≤ 1.6 (now " + fixed(trips(backToBack)[2], 2) + " back to back, " +
          fixed(trips(spaced)[2], 2) + " 0.5 s apart), push beside a pull ≥ 0.9× plain TCP's (now " +
          fixed(bothPush[2] / bothPush[0], 2) + "×)";
  return rows;
}

class Watchdog {
 public:
  Watchdog(Clock::duration limit, EmulatedLinks& links)
      : thread_([this, limit, &links] {
          std::unique_lock lock(mutex_);
          if (done_.wait_for(lock, limit, [this] { return finished_; })) return;
          std::cerr << "bench: the distance run overstayed; tearing it down\n";
          links.share().run([] { runAdb({"kill-server"}); });
          links.tearDown();
          std::_Exit(1);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

int run(const Plan& plan, std::ostream& report) {
  report << "### Road over emulated links\n\n";
  if (const auto reason = whyNoEmulatedLinks()) {
    std::cerr << "bench: the distance section is skipped: " << *reason << "\n";
    report << "Skipped: " << *reason << ".\n";
    return 0;
  }
  // adb's writes after the bench has ended it must not end the bench.
  signal(SIGPIPE, SIG_IGN);
  EmulatedLinks links;
  Watchdog watchdog(plan.overstay, links);
  const auto& share = links.share();
  const auto& client = links.client();

  // The sharing machine's adb server ends with the run, however it ends.
  struct AdbServer {
    const NetworkNamespace& machine;
    ~AdbServer() {
      machine.run([] { runAdb({"kill-server"}); });
    }
  } adbServer{share};
  share.run([] {
    if (!runAdb({"start-server"})) throw std::runtime_error("the sharing machine's adb server did not start");
  });
  // The device lets go of the sharing machine's adb server when it ends, so it ends there.
  const auto endThere = [&share](testing::EmulatedDevice* device) { share.run([device] { delete device; }); };
  std::unique_ptr<testing::EmulatedDevice, decltype(endThere)> device(
      share.run([] { return new testing::EmulatedDevice(); }), endThere);
  if (const auto attached = share.run([&] { return device->attach(); }); !attached) {
    throw std::runtime_error(attached.error().text);
  }
  const std::string serial = device->serial();
  DistantRoad road(links);
  DistantSsh ssh(links);
  road.shareAndConnect(serial);

  // First everything through the real adb server, at each link shape; then the byte service
  // stands where the adb server was for the byte measures.
  std::vector<AdbFigures> adb;
  for (const auto& profile : plan.profiles) {
    if (plan.bothWaysRounds > 0 || plan.firstAnswersOnly) break;
    std::cerr << "bench: adb over " << profile.name << "\n";
    links.shape(profile.roundTrip, profile.bytesPerSecond, profile.queue);
    client.run([&] {
      AdbFigures figures;
      figures.echoSsh = shellEchoes(ssh.port(), serial, plan.echoCount);
      figures.echoRoad = shellEchoes(entryPort, serial, plan.echoCount);
      figures.catSsh = catEcho(ssh.port(), serial, profile.bulkBytes, 60s);
      figures.catRoad = catEcho(entryPort, serial, profile.bulkBytes, 60s);
      adb.push_back(figures);
    });
  }
  device.reset();
  share.run([&] {
    runAdb({"kill-server"});
    if (!testing::eventually([] { return !portInUse(adbServerPort); }, 10s)) {
      throw std::runtime_error("the sharing machine's adb server stays");
    }
  });
  // On every address of the sharing machine: the tunnels' and the forward's 127.0.0.1:5037, and
  // plain TCP from the connecting machine.
  auto service =
      share.run([] { return std::make_unique<ByteService>(tcp::endpoint(tcp::v4(), adbServerPort)); });
  const Endpoints to{{EmulatedLinks::shareAddress(), adbServerPort},
                     {boost::asio::ip::address_v4::loopback(), ssh.port()},
                     {boost::asio::ip::address_v4::loopback(), entryPort}};

  if (plan.firstAnswersOnly) {
    // What the adb measures leave in a whole run: every path used once, the road's session
    // tickets and fast-open cookies in hand.
    links.shape(plan.profiles.front().roundTrip, plan.profiles.front().bytesPerSecond,
                plan.profiles.front().queue);
    client.run([&] {
      for (const auto& path : to.all()) setUps(path, 1, 20s);
    });
  }
  for (std::size_t p = 0; p < plan.profiles.size(); ++p) {
    const auto& profile = plan.profiles[p];
    std::cerr << "bench: bytes over " << profile.name << "\n";
    links.shape(profile.roundTrip, profile.bytesPerSecond, profile.queue);
    std::string goals;
    if (plan.bothWaysRounds > 0) {
      const auto rows = client.run([&] { return bothWaysRows(profile, plan, to, goals); });
      report << "#### " << profile.name << "\n\n" << table(rows) << "\nGoals: " << goals << ".\n\n";
      continue;
    }
    auto rows = client.run([&] { return byteRows(profile, plan, to, goals); });
    if (plan.firstAnswersOnly) {
      report << "#### " << profile.name << "\n\n" << table(rows) << "\nGoals: " << goals << ".\n\n";
      continue;
    }
    const auto& figures = adb[p];
    rows.push_back({"`adb shell echo hi`, p50 ms (n=" + std::to_string(plan.echoCount) + ")",
                    {-1, figures.echoSsh.median(), figures.echoRoad.median()},
                    0});
    rows.push_back({"`adb shell cat` echoing " + std::to_string(profile.bulkBytes >> 20) + " MiB, s",
                    {-1, figures.catSsh.value_or(0), figures.catRoad.value_or(0)},
                    2});
    if (!figures.catSsh || !figures.catRoad) goals += "; an adb echo did not come back intact";
    goals += "; the adb echo ≤ ssh -L's time (now " +
             fixed(figures.catRoad.value_or(0) / std::max(figures.catSsh.value_or(0), 1e-9), 2) + "×)";
    report << "#### " << profile.name << "\n\n" << table(rows) << "\nGoals: " << goals << ".\n\n";
  }
  report << "Three network namespaces (the connecting machine, the relay's, the sharing machine) joined "
            "by bridges; the connecting and the sharing machine's links each pass a VDE hub and "
            "`wirefilter`, which delays each direction by a quarter of the path's round trip and limits "
            "its rate, queueing up to one round trip of the path at that rate (or what the profile "
            "names) before it drops, so each leg of the road (client to relay, relay to sharing machine) is "
            "half the "
            "path that ssh -L and plain TCP take. **direct**: plain TCP from the connecting machine to "
            "the sharing machine's byte service. **ssh -L**: the connecting machine's forward through "
            "sshd on the sharing machine. **Varnwick**: connect mode's entry on the connecting machine, "
            "through `varnwick-relay` (TLS, under the name the program is built for) to share mode's "
            "device tunnels. A round trip is plain TCP's on an open connection; a first answer is "
            "connect → the first echoed byte, or for adb the whole command.\n";
  service.reset();
  return 0;
}

}  // namespace
}  // namespace varnwick::bench

int main(int argc, char** argv) {
  using namespace varnwick::bench;
  Plan plan;
  const std::vector<Option> options{{"--smoke", false, [&](auto&) { plan = smokePlan(); }},
                                    {"--both-ways", false, [&](auto&) { plan = bothWaysPlan(); }},
                                    {"--first-answers", false, [&](auto&) { plan = firstAnswersPlan(); }}};
  return driverMain(argc, argv,
                    "varnwick_distance_bench [--smoke | --both-ways | --first-answers] [--out FILE]", options,
                    [&](std::ostream& report) { return run(plan, report); });
}
