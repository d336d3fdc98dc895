// The channels the relay's connections signal and queue through, whose queues cost nothing
// while they are empty.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/basic_channel.hpp>
#include <boost/asio/experimental/basic_concurrent_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <string>

namespace varnwick::relay_server {

// A channel that queues its messages in a list: the channel's own queue (a deque) takes about
// 0.6 KiB as soon as it exists, where the relay's signals and an agent's mailbox are empty
// nearly all their lives.
template <typename... Signatures>
struct ListedChannelTraits : boost::asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = ListedChannelTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = std::list<Element>;
  };
};

// Used only from the thread of the tunnel's adb-client connection.
using Signal = boost::asio::experimental::basic_channel<boost::asio::any_io_executor, ListedChannelTraits<>,
                                                        void(boost::system::error_code)>;

// The text messages an agent connection is asked to send, in order.
using AgentMailbox =
    boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor, ListedChannelTraits<>,
                                                        void(boost::system::error_code, std::string)>;

}  // namespace varnwick::relay_server
