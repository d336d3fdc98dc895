#include "relay-server/agent/agent_requests.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "base/coroutine.hpp"
#include "relay-server/shared/relay_log.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;

AgentRequests::AgentRequests(AgentLine& line, AgentMailbox& mailbox)
    : line_(line), mailbox_(mailbox), stopped_(mailbox.get_executor(), 1) {
  receiveNext();
}

void AgentRequests::receiveNext() {
  ++running_;
  // The mailbox is filled from other threads; its requests are sent from this connection's.
  mailbox_.async_receive(
      asio::bind_executor(mailbox_.get_executor(), [this](boost::system::error_code error, std::string text) {
        if (error || stopping_) return finishOne();
        asio::co_spawn(mailbox_.get_executor(), carry(std::move(text)),
                       [this](const std::exception_ptr& failure) {
                         if (failure) {
                           line_.drop();
                           logFailure("agent request")(failure);
                         }
                         finishOne();
                       });
      }));
}

asio::awaitable<void> AgentRequests::carry(std::string text) {
  const bool sent = co_await line_.send(AgentFrames::Kind::text, text);
  // The session's read sees the end of the connection.
  if (!sent) line_.drop();
  if (sent && !stopping_) receiveNext();
}

void AgentRequests::finishOne() {
  --running_;
  if (running_ == 0 && stopping_) stopped_.try_send(boost::system::error_code{});
}

asio::awaitable<void> AgentRequests::stop() {
  stopping_ = true;
  // Ends the waiting receive, whether or not that wait honours cancellation.
  mailbox_.close();
  if (running_ == 0) co_return;
  auto [error] = co_await stopped_.async_receive(awaitTuple);
  (void)error;
}

}  // namespace varnwick::relay_server
