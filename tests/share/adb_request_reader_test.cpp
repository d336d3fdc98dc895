// The adb host protocol's request reader: four hexadecimal digits of length, then the text.
#include "share/adb_request_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnwick::share {
namespace {

using namespace std::string_literals;
using Outcome = AdbRequestRead::Outcome;

struct ReadCase {
  const char* name;
  std::string bytes;
  Outcome outcome;
  std::string text = {};  // for a complete request
  std::size_t size = 0;
};

void PrintTo(const ReadCase& value, std::ostream* out) { *out << value.name; }

class RequestReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RequestReader, ReadsTheRequestAtTheFront) {
  const auto& given = GetParam();
  const auto read = readAdbRequest(given.bytes, 64);
  EXPECT_EQ(read.outcome, given.outcome);
  EXPECT_EQ(std::string(read.text), given.text);
  EXPECT_EQ(read.size, given.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReader,
    ::testing::Values(
        ReadCase{"Empty", "", Outcome::incomplete}, ReadCase{"PartOfTheLength", "00", Outcome::incomplete},
        ReadCase{"LengthOnly", "000c", Outcome::incomplete},
        ReadCase{"PartOfTheText", "000chost:ver", Outcome::incomplete},
        ReadCase{"Whole", "000chost:version", Outcome::complete, "host:version", 16},
        ReadCase{"UpperCaseDigits", "000Chost:version", Outcome::complete, "host:version", 16},
        ReadCase{"AnotherRequestBehind", "0004abcd0004efgh", Outcome::complete, "abcd", 8},
        ReadCase{"StreamBytesBehind", "0005sync:\x01\x02"s, Outcome::complete, "sync:", 9},
        ReadCase{"LongestTaken", "0040" + std::string(64, 'x'), Outcome::complete, std::string(64, 'x'), 68},
        ReadCase{"NotHexAtOnce", "0x", Outcome::malformed},
        ReadCase{"SignInTheLength", "+00c", Outcome::malformed},
        ReadCase{"SpaceInTheLength", " 00c", Outcome::malformed},
        ReadCase{"ZeroLength", "0000host:version", Outcome::malformed},
        ReadCase{"NulInTheText", "000chost:\0ersion"s, Outcome::malformed},
        ReadCase{"NulBeforeTheRestArrived", "000chost:\0"s, Outcome::malformed},
        ReadCase{"NulBehindTheRequestIsTheStreams", "0004abcd\0"s, Outcome::complete, "abcd", 8},
        ReadCase{"LongerThanTaken", "0041", Outcome::tooLong},
        ReadCase{"LongestTheDigitsSay", "ffff", Outcome::tooLong}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestReaderSplits, EverySplitOfARequestReadsTheSame) {
  const std::string bytes = "0020host:tport:serial:127.0.0.1:5555";
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_EQ(readAdbRequest(bytes.substr(0, cut), 1024).outcome, Outcome::incomplete) << cut;
  }
  const auto read = readAdbRequest(bytes, 1024);
  ASSERT_EQ(read.outcome, Outcome::complete);
  EXPECT_EQ(read.text, "host:tport:serial:127.0.0.1:5555");
}

}  // namespace
}  // namespace varnwick::share
