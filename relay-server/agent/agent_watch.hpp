// The agent connections one worker serves, watched for silence by one timer of the worker's
// rather than one of each connection's: a connection silent for half of the idle time is
// pinged, one silent for all of it is dropped. The timer runs only while the worker has agent
// connections, so a worker whose connections have all ended has nothing left to do.
// Used only from that worker's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

#include "relay-server/agent/agent_line.hpp"

namespace varnwick::relay_server {

class AgentWatch {
 public:
  AgentWatch(const boost::asio::any_io_executor& executor, std::chrono::milliseconds idle);
  AgentWatch(const AgentWatch&) = delete;
  AgentWatch& operator=(const AgentWatch&) = delete;

  // Leaves the watch when the connection ends.
  class Entry {
   public:
    Entry(AgentWatch& watch, AgentLine& line) : watch_(watch), line_(line) {}
    ~Entry() { watch_.remove(line_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    AgentWatch& watch_;
    AgentLine& line_;
  };

  // Watches `line` from now on; `why` becomes "timed-out" when the watch drops it.
  Entry add(AgentLine& line, const char*& why);

  // How often the watch looks: a ping leaves within this after half of the idle time.

 private:
  // One connection's times side by side with the others', so that a look at thousands of
  // connections reads one array rather than each connection's own memory.
  struct Watched {
    AgentLine::Clock::time_point heard;
    AgentLine::Clock::time_point pinged;
    AgentLine* line;
    const char** why;
  };

  friend class AgentLine;
  void heard(std::size_t slot, AgentLine::Clock::time_point when) { watched_[slot].heard = when; }

  boost::asio::awaitable<void> run();
  void remove(AgentLine& line);
  // Pings or drops whoever is due.
  void look();

  std::chrono::milliseconds idle_;
  std::chrono::milliseconds period_;
  boost::asio::steady_timer timer_;
  std::vector<Watched> watched_;
  bool running_ = false;
};

}  // namespace varnwick::relay_server
