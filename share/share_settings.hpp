// Where share mode's threads reach the relay and the local ADB server.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "adb/adb_tool.hpp"
#include "relay/relay_endpoint.hpp"

namespace varnwick::share {

struct ShareSettings {
  relay::RelayEndpoint relay;
  boost::asio::ip::tcp::endpoint adbServer;  // 127.0.0.1:5037 in the program
  adb::AdbTool adbTool;
};

}  // namespace varnwick::share
