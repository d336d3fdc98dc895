// Registered, idle agent links held open by worker processes: the bench started again with
// --link-worker, each with one io_context and a small coroutine per link, so that no process
// needs more descriptors than its limit allows. A worker answers the relay's pings as any
// WebSocket client does and counts them; it takes one-line commands on its standard input and
// answers on its standard output, and ends with its input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnwick::bench::capacity {

inline constexpr std::string_view linkWorkerFlag = "--link-worker";

// Where the links go and what they present.
struct LinkServer {
  std::uint16_t port = 0;  // the relay's, on 127.0.0.1
  std::filesystem::path caFile;
  std::string token;
  std::string groups;  // offered by the clients; empty: as the machine's OpenSSL configuration offers
};

struct LinkCensus {
  long alive = 0;  // links still open
  long pings = 0;  // pings the relay has sent them so far (each answered)
};

class LinkWorker;

class LinkFleet {
 public:
  explicit LinkFleet(LinkServer server);
  ~LinkFleet();
  LinkFleet(const LinkFleet&) = delete;
  LinkFleet& operator=(const LinkFleet&) = delete;

  // Opens `count` more links (device ids go on from the ones before), at most `perProcess` in
  // one worker, and returns once every one is registered. Throws when a link fails or `limit`
  // passes first.
  void grow(int count, int perProcess, std::chrono::steady_clock::duration limit);
  // Every worker's count, summed; throws when one does not answer within `limit`.
  LinkCensus census(std::chrono::steady_clock::duration limit);

  int links() const { return links_; }
  int processes() const { return static_cast<int>(workers_.size()); }

 private:
  LinkServer server_;
  int links_ = 0;
  std::vector<std::unique_ptr<LinkWorker>> workers_;
};

// The worker's side: `arguments` are the words after --link-worker. Returns the exit status.
int runLinkWorker(const std::vector<std::string>& arguments);

}  // namespace varnwick::bench::capacity
