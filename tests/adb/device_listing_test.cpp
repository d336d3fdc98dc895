#include "adb/device_listing.hpp"

#include <gtest/gtest.h>

namespace varnwick::adb {
namespace {

using control::DeviceEntry;

struct ListingCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold nothing but
  // characters GoogleTest accepts there.
  const char* name;
  std::string text;
  std::vector<DeviceEntry> expected;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of a dump of
  // the struct.
  friend void PrintTo(const ListingCase& value, std::ostream* out) { *out << value.name; }
};

// Brings its own line feed, so a row can append device lines directly; rows about line endings
// spell the header out.
const char* header = "List of devices attached\n";

std::vector<ListingCase> listingCases() {
  return {
      {"Empty", "", {}},
      {"HeaderOnly", "List of devices attached\n\n", {}},
      {"HeaderWithoutLineFeed", "List of devices attached", {}},
      {"EmulatorExample",
       std::string(header) +
           "emulator-5554 device product:sdk_gphone64 model:Pixel_7 device:emu64 transport_id:1\n\n",
       {{"emulator-5554", "Pixel_7", false}}},
      {"CarriageReturns",
       "List of devices attached\r\nR58M1 device product:a model:SM_G970F device:b transport_id:3\r\n"
       "emulator-5554 device usb:1-1 model:Pixel_7\r\n\r\n",
       {{"R58M1", "SM_G970F", false}, {"emulator-5554", "Pixel_7", false}}},
      {"TabsAndRepeatedSpaces",
       std::string(header) + "  \tabc123 \t\t device    model:Nexus_5\t  transport_id:2  \n",
       {{"abc123", "Nexus_5", false}}},
      {"UnauthorizedAndOfflineAndOtherStates",
       std::string(header) +
           "a unauthorized usb:1-1 transport_id:1\nb offline transport_id:2\nc recovery\n"
           "d bootloader\ne sideload\nf no permissions (user in plugdev group)\ng Device model:X\n"
           "h device model:Kept\n",
       {{"h", "Kept", false}}},
      {"SerialAlone", std::string(header) + "lonely\n", {}},
      {"ModelWordAlone",
       std::string(header) + "abc device product:p model: device:d\n",
       {{"abc", "", false}}},
      {"NoModel",
       std::string(header) + "abc device product:p device:d transport_id:4\n",
       {{"abc", "ADB Device", false}}},
      {"FirstModelWordWins",
       std::string(header) + "abc device model:One model:Two\n",
       {{"abc", "One", false}}},
      {"ModelNeedsItsOwnWord",
       std::string(header) + "abc device xmodel:No Model:No\n",
       {{"abc", "ADB Device", false}}},
      {"DeviceLineFirstWithoutHeader",
       "emulator-5554 device model:Pixel_7\nabc device model:Second\n",
       {{"abc", "Second", false}}},
      {"DuplicatesKeptInOrder",
       std::string(header) + "b device model:B\na device\nb device model:B\n",
       {{"b", "B", false}, {"a", "ADB Device", false}, {"b", "B", false}}},
      // U+00A0, U+2003, U+3000 and U+0085 separate words; U+2028 does not end the line.
      {"UnicodeWhiteSpace",
       std::string(header) + "\u3000abc\u00A0device\u2003model:M\u2028usb:1\n"
                             "x\u0085device\u205Fmodel:\u5c0f\u7c73\n",
       {{"abc", "M", false}, {"x", "\u5c0f\u7c73", false}}},
      {"VerticalTabAndFormFeed", std::string(header) + "abc\vdevice\fmodel:M\n", {{"abc", "M", false}}},
      {"ReplacementCharacterIsNoSpace",
       std::string(header) + "a\uFFFDb device model:\uFFFD\n",
       {{"a\uFFFDb", "\uFFFD", false}}},
  };
}

class ParseDeviceListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ParseDeviceListing, ListsDevicesInTheDeviceState) {
  EXPECT_EQ(parseDeviceListing(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseDeviceListing, ::testing::ValuesIn(listingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnwick::adb
