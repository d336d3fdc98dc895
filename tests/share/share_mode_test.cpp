// Share mode's start and stop where no adb is reachable: the refusals that come before and at the
// adb step, a body that is not JSON, and the unconditional stop.
#include "share/share_mode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control/routes.hpp"
#include "tests/share/log_messages.hpp"

namespace varnwick::share {
namespace {

using control::Role;

class ShareModeWithoutAdb : public ::testing::Test {
 protected:
  ShareModeWithoutAdb() { state.devices().replace(listed); }

  // Through the program's own start route, which reads the body and answers for the start.
  control::Reply postStart(std::string_view body) {
    control::RoleActions actions;
    actions.startShare = [this](const control::ControlState& s, const control::ShareStart& request) {
      return startShareMode(s, request, settings);
    };
    return control::Routes(state, {}, actions).handle("POST", "/api/start-server", body);
  }
  nlohmann::json start(std::string_view body) { return nlohmann::json::parse(postStart(body).body); }

  std::string lastLogMessage() const {
    const auto messages = logMessages(state);
    return messages.empty() ? std::string() : messages.back();
  }

  const std::vector<control::DeviceEntry> listed{{"emulator-5554", "Pixel_7", true}};
  control::ControlState state;
  // No adb anywhere, and no relay or ADB server: nothing here may get as far as a link.
  const ShareSettings settings{relay::RelayEndpoint("127.0.0.1:1"),
                               boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 1),
                               adb::AdbTool::inFolders({})};
};

struct Refusal {
  bool running;
  const char* body;
  std::string reason;
  friend void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << (refusal.running ? "running " : "stopped ") << refusal.body;
  }
};

class ShareModeRefusal : public ShareModeWithoutAdb, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ShareModeRefusal, RefusesWithTheFirstReasonThatApplies) {
  state.setRunning(Role::share, GetParam().running);
  const auto reply = start(GetParam().body);

  EXPECT_EQ(reply["serverStatusText"], "错误：" + GetParam().reason);
  EXPECT_EQ(reply["serverError"], true);
  EXPECT_EQ(reply["serverRunning"], GetParam().running);
  EXPECT_EQ(state.isRunning(Role::share), GetParam().running);
  EXPECT_EQ(logMessages(state), std::vector<std::string>{GetParam().reason});
  // Refused before the device list is looked at: it stays as it was, ticks included.
  EXPECT_EQ(state.devices().copy(), listed);
}

const std::string noAdb = "无法启动本机 ADB：No such file or directory (os error 2)";

INSTANTIATE_TEST_SUITE_P(
    InOrder, ShareModeRefusal,
    ::testing::Values(Refusal{true, R"({"token":"","selected":[]})", "共享模式已经运行"},
                      Refusal{true, R"({"token":"t","selected":["emulator-5554"]})", "共享模式已经运行"},
                      Refusal{false, R"({"token":"","selected":["emulator-5554"]})", "请输入访问令牌"},
                      Refusal{false, R"({"token":7,"selected":["emulator-5554"]})", "请输入访问令牌"},
                      Refusal{false, R"({"selected":["emulator-5554"]})", "请输入访问令牌"},
                      Refusal{false, R"([])", "请输入访问令牌"},
                      // adb runs before the selection is looked at.
                      Refusal{false, R"({"token":"t","selected":[]})", noAdb},
                      Refusal{false, R"({"token":"t"})", noAdb},
                      Refusal{false, R"({"token":"t","selected":["emulator-5554"]})", noAdb}));

TEST_F(ShareModeWithoutAdb, BodyThatIsNotJsonChangesNothing) {
  for (const bool running : {false, true}) {
    state.setRunning(Role::share, running);
    for (const char* body : {"", "token=t&selected=x", R"({"token":"t")", "\xff\xfe"}) {
      const auto reply = start(body);
      EXPECT_EQ(reply,
                nlohmann::json::parse(R"({"error":true,"ok":false,"serverStatusText":"错误：参数无效"})"))
          << body;
    }
    EXPECT_EQ(state.isRunning(Role::share), running);
  }
  EXPECT_EQ(state.statusText(Role::share), "空闲");
  EXPECT_TRUE(state.logLines().empty());
  EXPECT_EQ(state.devices().copy(), listed);
}

TEST_F(ShareModeWithoutAdb, StopIsUnconditional) {
  for (const bool running : {false, true}) {
    state.setRunning(Role::share, running);
    stopShareMode(state);
    EXPECT_FALSE(state.isRunning(Role::share));
    EXPECT_EQ(state.statusText(Role::share), "共享模式已停止");
    EXPECT_EQ(lastLogMessage(), "本地设备共享已停止");
  }
  EXPECT_EQ(logMessages(state).size(), 2u);
}

}  // namespace
}  // namespace varnwick::share
