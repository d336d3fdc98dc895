#include "bench/emulated_links.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/program_process.hpp"

namespace varnwick::bench {

namespace {

const std::filesystem::path wiring = VARNWICK_BENCH_LINKS_SCRIPT;

bool executable(const std::filesystem::path& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

std::optional<std::string> whyNoEmulatedLinks() {
  if (geteuid() != 0) return "it needs root for network namespaces";
  for (const char* tool : {"/usr/sbin/ip", "/usr/bin/vde_switch", "/usr/bin/wirefilter", "/usr/bin/unshare",
                           "/usr/bin/setsid", "/usr/sbin/sshd"}) {
    if (!executable(tool)) return std::string(tool) + " is missing (scripts/setup installs it)";
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "there is no /dev/net/tun for the links' tap devices";
  return std::nullopt;
}

EmulatedLinks::EmulatedLinks() : prefix_("vwroad" + std::to_string(getpid())) {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnwick-links-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the links");
  state_ = pattern;
  try {
    script({"up", state_.string(), prefix_});
    // The filters carry the two delayed links: undelayed until a profile shapes them.
    shape(std::chrono::milliseconds(0), 0, std::chrono::milliseconds(0));
    client_ = std::make_unique<NetworkNamespace>(prefix_ + "-client");
    relay_ = std::make_unique<NetworkNamespace>(prefix_ + "-relay");
    share_ = std::make_unique<NetworkNamespace>(prefix_ + "-share");
  } catch (...) {
    tearDown();
    throw;
  }
}

EmulatedLinks::~EmulatedLinks() { tearDown(); }

void EmulatedLinks::tearDown() {
  if (down_) return;
  down_ = true;
  client_.reset();
  relay_.reset();
  share_.reset();
  try {
    script({"down", state_.string()});
  } catch (const std::exception&) {
    // Nothing more to do from here; the script removes what it can.
  }
  std::error_code ignored;
  std::filesystem::remove_all(state_, ignored);
}

void EmulatedLinks::shape(std::chrono::milliseconds roundTrip, std::uint64_t bytesPerSecond,
                          std::chrono::milliseconds queue) {
  // Four crossings of a delayed link make one round trip of the whole path.
  script({"shape", state_.string(), std::to_string(roundTrip.count() / 4), std::to_string(bytesPerSecond),
          std::to_string(queue.count())});
}

boost::asio::ip::address_v4 EmulatedLinks::clientAddress() {
  return boost::asio::ip::make_address_v4("10.211.0.1");
}
boost::asio::ip::address_v4 EmulatedLinks::relayAddress() {
  return boost::asio::ip::make_address_v4("10.211.0.2");
}
boost::asio::ip::address_v4 EmulatedLinks::shareAddress() {
  return boost::asio::ip::make_address_v4("10.211.0.3");
}

void EmulatedLinks::script(const std::vector<std::string>& arguments) {
  testing::ProgramProcess process(wiring, arguments);
  const auto exit = process.waitForExit(std::chrono::seconds(30));
  if (!exit || !WIFEXITED(*exit) || WEXITSTATUS(*exit) != 0) {
    throw std::runtime_error("emulated-links " + arguments.front() + " failed: " + process.standardError());
  }
}

}  // namespace varnwick::bench
