// The device listings a tunnel passes on: only its own device's lines, and its transport id.
#include "share/own_device_listing.hpp"

#include <gtest/gtest.h>

namespace varnwick::share {
namespace {

const std::string own = "127.0.0.1:40001";

struct ListingCase {
  const char* name;
  std::string listing;
  std::string kept;
};

void PrintTo(const ListingCase& value, std::ostream* out) { *out << value.name; }

class OwnDeviceListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(OwnDeviceListing, KeepsOnlyTheOwnDevicesLines) {
  EXPECT_EQ(ownDeviceLines(GetParam().listing, own), GetParam().kept);
}

const std::string ownShort = own + "\tdevice\n";
const std::string ownLong = own + "        device product:pa model:Model_A device:da transport_id:3\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnDeviceListing,
    ::testing::Values(
        ListingCase{"Empty", "", ""},
        ListingCase{"ShortListing", "127.0.0.1:40002\tdevice\n" + ownShort + "emulator-5554\toffline\n",
                    ownShort},
        ListingCase{
            "LongListing",
            "127.0.0.1:40002        device product:pb model:Model_B device:db transport_id:4\n" + ownLong,
            ownLong},
        ListingCase{"OnlyOthers", "emulator-5554\tdevice\n", ""},
        ListingCase{"SerialThatStartsLikeTheOwn", own + "1\tdevice\n" + own + "0 device\n", ""},
        ListingCase{"OwnSerialLaterInAnotherLine", "x\tdevice serial:" + own + " \n", ""},
        ListingCase{"LastLineWithoutLineFeed", "a\tdevice\n" + own + "\toffline", own + "\toffline"},
        ListingCase{"OwnSerialAloneIsNoLine", own + "\n", ""},
        ListingCase{"OwnDeviceTwiceStaysTwice", ownShort + ownShort, ownShort + ownShort}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListedTransportId, IsTheOwnDevicesIdOfTheLongListing) {
  const std::string listing =
      "127.0.0.1:40002        device product:pb model:Model_B device:db transport_id:4\n" + ownLong;
  EXPECT_EQ(listedTransportId(listing, own), 3u);
  EXPECT_EQ(listedTransportId(listing, "127.0.0.1:40002"), 4u);
  EXPECT_EQ(listedTransportId(listing, "127.0.0.1:4000"), std::nullopt);
  EXPECT_EQ(listedTransportId(ownShort, own), std::nullopt);
  EXPECT_EQ(listedTransportId(own + " device transport_id:\n", own), std::nullopt);
  EXPECT_EQ(listedTransportId(own + " device transport_id:99999999999999999999999\n", own), std::nullopt);
}

}  // namespace
}  // namespace varnwick::share
