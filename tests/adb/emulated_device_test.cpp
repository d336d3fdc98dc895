// The emulated device against Debian's real adb server and client.
#include "tests/support/emulated_device.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "adb/adb_tool.hpp"
#include "adb/local_adb.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::testing {
namespace {

using adb::AdbTool;
using adb::runAdb;

// A run that fails returns its error text in place of output, so the comparison in the test fails
// and shows the reason.
std::string adbOutput(const std::vector<std::string>& arguments) {
  auto run = runAdb(AdbTool(), arguments);
  if (!run) return "run failed: " + run.error().text;
  return run->standardOutput;
}

class EmulatedDeviceTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so each test can rely on a device
  // that is listed and ready.
  void SetUp() override {
    ASSERT_TRUE(adb::startAdbServer().has_value());
    const auto connected = adbOutput({"connect", device_.serial()});
    ASSERT_NE(connected.find("connected to " + device_.serial()), std::string::npos) << connected;
    // Polls because the device need not be ready as soon as connect reports success. The space
    // after the serial keeps a longer serial with the same beginning from matching.
    ASSERT_TRUE(eventually([&] {
      return adbOutput({"devices", "-l"}).find(device_.serial() + " ") != std::string::npos &&
             adbOutput({"-s", device_.serial(), "get-state"}) == "device\n";
    })) << adbOutput({"devices", "-l"});
  }

  EmulatedDevice device_{{"emu_product", "Emulated_Model_7", "emu_device"}};
};

TEST_F(EmulatedDeviceTest, IsListedAsADeviceWithItsModel) {
  const auto listing = adbOutput({"devices", "-l"});
  EXPECT_NE(listing.find(device_.serial() + " "), std::string::npos) << listing;
  const auto line = listing.substr(listing.find(device_.serial() + " "));
  const auto words = line.substr(0, line.find('\n'));
  EXPECT_NE(words.find(" device "), std::string::npos) << words;
  EXPECT_NE(words.find("product:emu_product model:Emulated_Model_7 device:emu_device"), std::string::npos)
      << words;
  EXPECT_GE(device_.handshakes(), 1);
}

TEST_F(EmulatedDeviceTest, ShellEchoPrintsHello) {
  EXPECT_EQ(adbOutput({"-s", device_.serial(), "shell", "echo", "hello"}), "hello\n");
}

TEST_F(EmulatedDeviceTest, PatternCarriesManyPayloadsInOrder) {
  // 3145745 bytes, an odd number, so the last payload is a partial one for any even payload size.
  constexpr std::size_t size = 3 * 1024 * 1024 + 17;
  const auto output = adbOutput({"-s", device_.serial(), "shell", "pattern", std::to_string(size)});
  ASSERT_EQ(output.size(), size);
  // Counting the mismatches gives one failure with a total instead of one for each wrong byte.
  std::size_t wrong = 0;
  for (std::size_t index = 0; index < size; ++index) wrong += output[index] != patternByte(index);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(EmulatedDeviceTest, UnknownCommandsAreNotFound) {
  EXPECT_EQ(adbOutput({"-s", device_.serial(), "shell", "frobnicate", "now"}),
            "/system/bin/sh: frobnicate: not found\n");
}

TEST_F(EmulatedDeviceTest, CatEchoesThroughTheAdbServerSocket) {
  // What a tunnel carries: the adb server's own socket protocol, a transport, then a service.
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), 5037});
  // The order matters: the first request ties this socket to the device, and the second then opens
  // the service on that device.
  ASSERT_TRUE(adbRequest(socket, "host:transport:" + device_.serial()));
  ASSERT_TRUE(adbRequest(socket, "shell:cat"));
  // Each text is written in full before any of it is read, so echoes of the 200000 bytes that
  // return early wait in buffers on the way.
  for (const std::string& text : {std::string("ping\n"), std::string(200000, 'x')}) {
    boost::asio::write(socket, boost::asio::buffer(text));
    std::string echoed(text.size(), '\0');
    // Returns once the buffer is full and throws if the stream ends earlier; the stream itself
    // stays open for the next text.
    boost::asio::read(socket, boost::asio::buffer(echoed));
    EXPECT_EQ(echoed, text);
  }
}

TEST(EmulatedDevice, DisconnectsFromTheAdbServerWhenDestroyed) {
  ASSERT_TRUE(adb::startAdbServer().has_value());
  // Kept outside the block because the device is gone by the last check. The end of the block runs
  // the destructor, whose effect on the server's list is then polled for.
  std::string serial;
  {
    EmulatedDevice device;
    serial = device.serial();
    const auto attached = device.attach();
    ASSERT_TRUE(attached.has_value()) << attached.error().text;
    ASSERT_TRUE(eventually([&] { return adbOutput({"-s", serial, "get-state"}) == "device\n"; }));
  }
  EXPECT_TRUE(eventually([&] { return adbOutput({"devices"}).find(serial) == std::string::npos; }))
      << adbOutput({"devices"});
}

}  // namespace
}  // namespace varnwick::testing
