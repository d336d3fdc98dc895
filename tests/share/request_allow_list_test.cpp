// The device tunnel's allow-list, request by request, as Debian's adb 29 and newer clients send
// them: what passes (and what it is rewritten to), and the kind of what is refused.
#include "share/request_allow_list.hpp"

#include <gtest/gtest.h>

namespace varnwick::share {
namespace {

const std::string own = "127.0.0.1:5555";

struct Judged {
  std::string text;
  RequestVerdict verdict;
};

void PrintTo(const Judged& value, std::ostream* out) { *out << value.text; }

PassedRequest pass(std::string request, AnswerShape answer, std::optional<std::uint64_t> id = std::nullopt) {
  return {std::move(request), answer, id};
}

class HostRequests : public ::testing::TestWithParam<Judged> {};

TEST_P(HostRequests, AreJudgedForTheOwnDevice) {
  const auto verdict = judgeHostRequest(GetParam().text, own);
  ASSERT_EQ(verdict.index(), GetParam().verdict.index()) << GetParam().text;
  if (const auto* passed = std::get_if<PassedRequest>(&verdict)) {
    const auto& expected = std::get<PassedRequest>(GetParam().verdict);
    EXPECT_EQ(passed->request, expected.request);
    EXPECT_EQ(passed->answer, expected.answer);
    EXPECT_EQ(passed->onlyForTransportId, expected.onlyForTransportId);
  } else {
    EXPECT_EQ(std::get<RefusedRequest>(verdict), std::get<RefusedRequest>(GetParam().verdict));
  }
}

const std::string bySerial = "host-serial:" + own + ":";
using R = RefusedRequest;
using A = AnswerShape;

INSTANTIATE_TEST_SUITE_P(
    Passing, HostRequests,
    ::testing::Values(
        Judged{"host:version", pass("host:version", A::text)},
        Judged{"host:host-features", pass("host:host-features", A::text)},
        Judged{"host:devices", pass("host:devices", A::listing)},
        Judged{"host:devices-l", pass("host:devices-l", A::listing)},
        Judged{"host:track-devices", pass("host:track-devices", A::tracking)},
        Judged{"host:track-devices-l", pass("host:track-devices-l", A::tracking)},
        Judged{bySerial + "features", pass(bySerial + "features", A::text)},
        Judged{bySerial + "get-state", pass(bySerial + "get-state", A::text)},
        Judged{bySerial + "get-serialno", pass(bySerial + "get-serialno", A::text)},
        Judged{bySerial + "get-devpath", pass(bySerial + "get-devpath", A::text)},
        Judged{bySerial + "wait-for-any-device", pass(bySerial + "wait-for-any-device", A::waiting)},
        Judged{"host:features", pass(bySerial + "features", A::text)},
        Judged{"host-usb:features", pass(bySerial + "features", A::text)},
        Judged{"host-local:get-state", pass(bySerial + "get-state", A::text)},
        Judged{"host:wait-for-usb-recovery", pass(bySerial + "wait-for-any-recovery", A::waiting)},
        Judged{"host-transport-id:3:features", pass(bySerial + "features", A::text, 3)},
        Judged{"host:transport:" + own, pass("host:transport:" + own, A::transport)},
        Judged{"host:transport-any", pass("host:transport:" + own, A::transport)},
        Judged{"host:transport-usb", pass("host:transport:" + own, A::transport)},
        Judged{"host:transport-local", pass("host:transport:" + own, A::transport)},
        Judged{"host:transport-id:12", pass("host:transport:" + own, A::transport, 12)},
        Judged{"host:tport:serial:" + own, pass("host:tport:serial:" + own, A::transportWithId)},
        Judged{"host:tport:any", pass("host:tport:serial:" + own, A::transportWithId)},
        Judged{"host:tport:usb", pass("host:tport:serial:" + own, A::transportWithId)},
        Judged{"host:tport:local", pass("host:tport:serial:" + own, A::transportWithId)},
        Judged{"host:tport:id:7", pass("host:tport:serial:" + own, A::transportWithId, 7)}));

INSTANTIATE_TEST_SUITE_P(
    Refused, HostRequests,
    ::testing::Values(
        Judged{"host:kill", R::killServer}, Judged{bySerial + "kill", R::killServer},
        Judged{"host:connect:10.0.0.2:5555", R::connect}, Judged{"host:disconnect:", R::disconnect},
        Judged{"host:disconnect:" + own, R::disconnect}, Judged{"host:pair:123456:10.0.0.2:4444", R::pair},
        Judged{"host:mdns:check", R::mdns}, Judged{"host:mdns:services", R::mdns},
        Judged{"host:emulator:5554", R::emulator}, Judged{bySerial + "forward:tcp:1;tcp:2", R::forward},
        Judged{"host:forward:norebind:tcp:1;tcp:2", R::forward},
        Judged{bySerial + "killforward:tcp:1", R::forward}, Judged{"host:list-forward", R::forward},
        Judged{"host:killforward-all", R::forward}, Judged{bySerial + "reconnect", R::reconnect},
        Judged{"host:reconnect-offline", R::reconnect},
        Judged{"host:transport:127.0.0.1:5556", R::otherDevice},
        Judged{"host:transport:" + own + "0", R::otherDevice},
        Judged{"host:transport:model:Pixel", R::otherDevice},
        Judged{"host:tport:serial:emulator-5554", R::otherDevice},
        Judged{"host-serial:emulator-5554:features", R::otherDevice},
        Judged{"host-serial:" + own + "features", R::otherDevice},
        Judged{bySerial + "transport-any", R::otherDevice}, Judged{"host:transport-id:", R::malformed},
        Judged{"host:transport-id:1x", R::malformed}, Judged{"host:tport:id:-1", R::malformed},
        Judged{"host-transport-id:x:features", R::malformed},
        Judged{"host:track-devices-proto-binary", R::unknown}, Judged{"host:server-status", R::unknown},
        Judged{bySerial + "attach", R::unknown}, Judged{"host:version\n", R::unknown},
        Judged{"shell:echo", R::unknown}, Judged{"HOST:version", R::unknown}));

TEST(ServiceRequests, PassAfterTheSwitchExceptReverseAndTheServersOwn) {
  for (const std::string passes : {"shell:", "shell,v2,raw:echo hi", "sync:", "exec:cat", "tcp:5555",
                                   "jdwp:12", "framebuffer:", "reboot:", "abb_exec:package\0list"}) {
    EXPECT_EQ(judgeServiceRequest(passes, own), std::nullopt) << passes;
  }
  EXPECT_EQ(judgeServiceRequest("reverse:forward:tcp:1;tcp:2", own), R::reverse);
  EXPECT_EQ(judgeServiceRequest("reverse:list-forward", own), R::reverse);
  EXPECT_EQ(judgeServiceRequest("host:forward:tcp:1;tcp:2", own), R::forward);
  EXPECT_EQ(judgeServiceRequest("host:kill", own), R::killServer);
  // Even what passes before the switch is not for the server once the connection leads to the device.
  EXPECT_EQ(judgeServiceRequest("host:devices", own), R::unknown);
}

TEST(Refusals, HaveOneLineTextsThatSayTheSharedDeviceDoesNotAllowThem) {
  for (const auto kind :
       {R::killServer, R::connect, R::disconnect, R::pair, R::forward, R::reverse, R::reconnect, R::mdns,
        R::emulator, R::otherDevice, R::malformed, R::tooLong, R::unknown}) {
    const auto text = refusalText(kind);
    EXPECT_TRUE(text.starts_with("共享设备不允许此操作：")) << text;
    EXPECT_TRUE(text.ends_with(refusedRequestName(kind))) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace varnwick::share
