// The control messages of the agent connection: the registration text byte for byte, and what
// each incoming text asks for.
#include "share/relay_messages.hpp"

#include <gtest/gtest.h>

namespace varnwick::share {
namespace {

// Test names carry the case's text, with control bytes spelled out so that ctest can list them.
std::string printable(const std::string& text) {
  if (text.empty()) return "(empty)";
  std::string shown;
  for (const unsigned char byte : text.substr(0, 80)) {
    if (byte < 0x20 || byte == 0x7f) {
      constexpr char hex[] = "0123456789abcdef";
      shown += std::string("\\x") + hex[byte >> 4] + hex[byte & 15];
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

struct Registration {
  std::string serial;
  std::string model;
  std::string text;
  friend void PrintTo(const Registration& registration, std::ostream* out) {
    *out << printable(registration.text);
  }
};

class RegistrationText : public ::testing::TestWithParam<Registration> {};

TEST_P(RegistrationText, IsCompactWithMembersInByteOrder) {
  EXPECT_EQ(registrationMessage(GetParam().serial, GetParam().model), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RegistrationText,
    ::testing::Values(
        Registration{"emulator-5554", "Pixel_7",
                     R"({"deviceId":"emulator-5554","model":"Pixel_7","type":"register"})"},
        Registration{"127.0.0.1:5555", "", R"({"deviceId":"127.0.0.1:5555","model":"","type":"register"})"},
        // Outside ASCII the bytes go out as they are, never as \u escapes.
        Registration{"R58M令", "测试机 Ω",
                     "{\"deviceId\":\"R58M令\",\"model\":\"测试机 Ω\",\"type\":\"register\"}"},
        Registration{R"(a"b\c/d)", "x", R"({"deviceId":"a\"b\\c/d","model":"x","type":"register"})"},
        Registration{"s", std::string("\0\x01\b\f\n\r\t\x1f\x7f", 9),
                     R"({"deviceId":"s","model":"\u0000\u0001\b\f\n\r\t\u001f)"
                     "\x7f"
                     R"(","type":"register"})"}));

// What readControlMessage made of a text, in one comparable word.
std::string describe(const std::variant<Ignored, RegisterAck, TunnelOpen>& request) {
  if (const auto* ack = std::get_if<RegisterAck>(&request)) return "ack " + ack->remotePort;
  if (const auto* open = std::get_if<TunnelOpen>(&request)) return "open [" + open->connId + "]";
  return "ignored";
}

struct Incoming {
  std::string text;
  std::string meaning;
  friend void PrintTo(const Incoming& incoming, std::ostream* out) { *out << printable(incoming.text); }
};

class ControlMessage : public ::testing::TestWithParam<Incoming> {};

TEST_P(ControlMessage, IsReadByTypeAndItsOneMember) {
  EXPECT_EQ(describe(readControlMessage(GetParam().text)), GetParam().meaning) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ControlMessage,
    ::testing::Values(Incoming{R"({"type":"register-ack","remotePort":40001})", "ack 40001"},
                      Incoming{R"({"remotePort":"40001","type":"register-ack"})", R"(ack "40001")"},
                      Incoming{R"({"type":"register-ack"})", "ack null"},
                      Incoming{R"({"type":"register-ack","remotePort":null})", "ack null"},
                      Incoming{R"({"type":"register-ack","remotePort":{"z":[1, 2.5, true], "a":"令\u0001"}})",
                               "ack {\"a\":\"令\\u0001\",\"z\":[1,2.5,true]}"},
                      Incoming{R"( { "type" : "tunnel-open" , "connId" : "a" , "extra" : [1] } )",
                               "open [a]"},
                      Incoming{R"({"type":"tunnel-open","connId":""})", "open []"},
                      Incoming{R"({"type":"tunnel-open","connId":7})", "ignored"},
                      Incoming{R"({"type":"tunnel-open","connId":null})", "ignored"},
                      Incoming{R"({"type":"tunnel-open"})", "ignored"},
                      Incoming{R"({"type":"Tunnel-Open","connId":"a"})", "ignored"},
                      Incoming{R"({"type":"tunnel-open ","connId":"a"})", "ignored"},
                      Incoming{R"("tunnel-open")", "ignored"}, Incoming{R"(["tunnel-open","a"])", "ignored"},
                      Incoming{"tunnel-open", "ignored"},
                      Incoming{R"({"type":"tunnel-open","connId":"a")", "ignored"}, Incoming{"", "ignored"},
                      Incoming{R"({"type":7,"connId":"a"})", "ignored"},
                      Incoming{R"({"type":["tunnel-open"],"connId":"a"})", "ignored"},
                      Incoming{R"({"connId":"a"})", "ignored"},
                      Incoming{R"({"type":"register","deviceId":"x","model":"y"})", "ignored"}));

// Writing a deeply nested remotePort back out for the log would recurse once per level and end
// the process on a stack overflow; such a message is read as no JSON at all.
TEST(ControlMessageNesting, DeepNestingIsIgnoredWhileOrdinaryNestingIsKept) {
  const auto nested = [](std::size_t levels) {
    return R"({"type":"register-ack","remotePort":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}";
  };
  EXPECT_EQ(describe(readControlMessage(nested(1'000'000))), "ignored");
  EXPECT_EQ(describe(readControlMessage(nested(128))), "ignored");
  EXPECT_EQ(describe(readControlMessage(nested(127))),
            "ack " + std::string(127, '[') + std::string(127, ']'));
}

}  // namespace
}  // namespace varnwick::share
