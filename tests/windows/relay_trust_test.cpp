// The relay connection of the Windows program against the Linux relay, run by
// scripts/test-windows once per trust source: SSL_CERT_FILE as a Windows path, and the current
// user's ROOT store alone with the test CA imported into it. VARNWICK_TRUSTED_RELAY names a
// relay whose certificate that CA issued, VARNWICK_UNTRUSTED_RELAY one of another CA.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>

#include "relay/relay_connection.hpp"

namespace varnwick::relay {
namespace {

std::string relayUrl(const char* variable) {
  const char* port = std::getenv(variable);
  return port == nullptr ? std::string()
                         : "wss://localhost:" + std::string(port) +
                               "/?role=agent&deviceId=x&token=windows-stage-token-0001";
}

// One connection attempt on an event loop of its own, as every relay-facing thread makes it:
// "connected", or the error text.
std::string connectOnce(const std::string& url) {
  boost::asio::io_context io;
  std::string outcome = "not finished";
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto connection = co_await connectRelay(url);
        outcome = connection ? "connected" : connection.error().text;
      },
      [](const std::exception_ptr& failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return outcome;
}

TEST(RelayTrust, TheRelayOfTheTrustedCaIsReached) {
  const auto url = relayUrl("VARNWICK_TRUSTED_RELAY");
  ASSERT_FALSE(url.empty()) << "VARNWICK_TRUSTED_RELAY names the relay's port";
  EXPECT_EQ(connectOnce(url), "connected");
}

TEST(RelayTrust, ARelayOfAnotherCaIsRefused) {
  const auto url = relayUrl("VARNWICK_UNTRUSTED_RELAY");
  ASSERT_FALSE(url.empty()) << "VARNWICK_UNTRUSTED_RELAY names the relay's port";
  const std::string outcome = connectOnce(url);
  EXPECT_EQ(outcome.rfind("TLS error: ", 0), 0u) << outcome;
}

}  // namespace
}  // namespace varnwick::relay
