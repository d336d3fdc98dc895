// Carries the relay's requests (tunnel-open) from an agent's mailbox to its connection while the
// session reads the connection. Between requests only a receive waits on the mailbox: a
// coroutine of its own beside the reading one would hold its frames and their join all the
// time, about 2 KiB for each of thousands of idle agents.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "relay-server/agent/agent_line.hpp"
#include "relay-server/transport/listed_channel.hpp"

namespace varnwick::relay_server {

class AgentRequests {
 public:
  // Starts carrying at once, on the mailbox's executor (the connection's thread). A request the
  // connection fails to take drops the connection.
  AgentRequests(AgentLine& line, AgentMailbox& mailbox);
  AgentRequests(const AgentRequests&) = delete;
  AgentRequests& operator=(const AgentRequests&) = delete;

  // Closes the mailbox (requests still in it are not sent) and returns once nothing of the
  // carrying runs any more. To be awaited before the line and the mailbox go.
  boost::asio::awaitable<void> stop();

 private:
  void receiveNext();
  boost::asio::awaitable<void> carry(std::string text);
  void finishOne();

  AgentLine& line_;
  AgentMailbox& mailbox_;
  int running_ = 0;  // the waiting receive, or the send of what it received
  bool stopping_ = false;
  // Told once the last piece of carrying has ended after stop().
  Signal stopped_;
};

}  // namespace varnwick::relay_server
