#include "adb/utf8_text.hpp"

#include <gtest/gtest.h>

namespace varnwick::adb {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string expected;
  friend void PrintTo(const DecodeCase& value, std::ostream* out) { *out << value.name; }
};

class DecodeUtf8Lossy : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedPartOnce) {
  EXPECT_EQ(decodeUtf8Lossy(GetParam().bytes), GetParam().expected);
}

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8Lossy,
    ::testing::Values(DecodeCase{"Ascii", "emulator-5554\tdevice\n", "emulator-5554\tdevice\n"},
                      DecodeCase{"WellFormed", "\xE5\xB0\x8F \xF0\x9F\x93\xB1",
                                 "\xE5\xB0\x8F \xF0\x9F\x93\xB1"},
                      DecodeCase{"LoneContinuation",
                                 "a\x80"
                                 "b",
                                 "a" + fffd + "b"},
                      DecodeCase{"TruncatedThreeByte", "a\xE5\xB0", "a" + fffd},
                      DecodeCase{"TruncatedThenAscii", "\xE5\xB0z", fffd + "z"},
                      DecodeCase{"Overlong", "\xC0\xAF", fffd + fffd},
                      DecodeCase{"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
                      DecodeCase{"AboveUnicode", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                      DecodeCase{"Latin1Model", "model:Caf\xE9_1", "model:Caf" + fffd + "_1"},
                      DecodeCase{"FeByte", "\xFE", fffd}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnicodeWhiteSpace, CoversTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(isUnicodeWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x08, 0x1C, 0x21, 0x200B, 0x180E, 0xFEFF, 0xFFFD, 0x2060}) {
    EXPECT_FALSE(isUnicodeWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace varnwick::adb
