// The shared state, the activity log's stamps and bound, and the status document's bytes.
#include "control/control_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace varnwick::control {
namespace {

using std::chrono::system_clock;

constexpr const char* initialDocument =
    R"({"clientError":false,"clientRunning":false,"clientStatusText":"空闲","devices":[],"error":false,)"
    R"("logs":[],"ok":true,"serverError":false,"serverRunning":false,"serverStatusText":"空闲","statusText":"空闲"})";

// Seconds are signed so that the log tests can also set times before 1970.
system_clock::time_point atUnixSeconds(long long seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// A clock the test sets by hand; every ControlState copy shares the one it was built with.
struct ManualClock {
  // Starts at the epoch, so a test that never sets it gets the fixed stamp 08:00:00.
  std::shared_ptr<system_clock::time_point> now = std::make_shared<system_clock::time_point>();
  // The lambda holds its own copy of the pointer: it sees later changes to *now and stays valid
  // after this ManualClock is gone.
  Clock clock() const {
    return [now = now] { return *now; };
  }
};

TEST(StatusDocument, ReadsExactlyThisRightAfterStart) {
  const ControlState state;
  EXPECT_EQ(buildStatusDocument(state), initialDocument);
}

TEST(StatusDocument, ShowsDevicesLogsAndTextsAsUtf8WithTheUsualEscapes) {
  ManualClock manual;
  *manual.now = atUnixSeconds(1 * 3600 + 5 * 60 + 3);  // 09:05:03 at UTC+8
  const ControlState state(manual.clock());
  state.setRunning(Role::share, true);
  state.setStatusText(Role::share, "共享模式运行中");
  state.setStatusText(Role::connect, "错误：本机 ADB 入口不可用：\"x\"\\y");
  state.devices().replace({{"emulator-5554", "Pixel_7", true}, {"R58M\t1", "", false}});
  state.appendLog("共享模式已停止");
  state.appendLog(std::string("line\nbreak\x01/end"));

  EXPECT_EQ(
      buildStatusDocument(state),
      R"({"clientError":true,"clientRunning":false,"clientStatusText":"错误：本机 ADB 入口不可用：\"x\"\\y",)"
      R"("devices":[{"model":"Pixel_7","selected":true,"serial":"emulator-5554"},)"
      R"({"model":"","selected":false,"serial":"R58M\t1"}],"error":false,)"
      R"("logs":["09:05:03 中国时间 | 共享模式已停止","09:05:03 中国时间 | line\nbreak\u0001/end"],)"
      R"("ok":true,"serverError":false,"serverRunning":true,"serverStatusText":"共享模式运行中",)"
      R"("statusText":"共享模式运行中"})");
}

// Each stray byte becomes its own U+FFFD (ef bf bd), so 0xff 0xfe gives two of them. The search
// starts at the separator because this state runs on the default clock, whose stamp the test can't
// know.
TEST(StatusDocument, IsBuiltEvenFromALogLineThatIsNotUtf8) {
  const ControlState state;
  state.appendLog(std::string("bad \xff\xfe byte"));
  const std::string document = buildStatusDocument(state);
  EXPECT_NE(document.find(" | bad \xef\xbf\xbd\xef\xbf\xbd byte"), std::string::npos) << document;
}

TEST(StatusDocument, StatusTextAndErrorFollowTheServerSideOnly) {
  const ControlState state;
  state.setStatusText(Role::connect, "错误：参数无效");
  const std::string document = buildStatusDocument(state);
  EXPECT_NE(document.find(R"("clientError":true)"), std::string::npos);
  EXPECT_NE(document.find(R"("error":false)"), std::string::npos);
  EXPECT_NE(document.find(R"("statusText":"空闲")"), std::string::npos);

  // Now the share side fails too, so the top-level error and statusText change with it.
  state.setStatusText(Role::share, "错误：请输入访问令牌");
  const std::string both = buildStatusDocument(state);
  EXPECT_NE(both.find(R"("error":true)"), std::string::npos);
  EXPECT_NE(both.find(R"("serverError":true)"), std::string::npos);
  EXPECT_NE(both.find(R"("statusText":"错误：请输入访问令牌")"), std::string::npos);
}

TEST(ErrorPrefix, CountsOnlyTextsThatBeginWithTheTwoCharacters) {
  const struct {
    std::string text;
    bool error;
  } cases[] = {
      {"错误", true},   {"错误：参数无效", true},  {"错误x", true}, {"错", false},
      {" 错误", false}, {"共享模式已停止", false}, {"空闲", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isErrorText(c.text), c.error) << c.text;
    for (const Role role : {Role::share, Role::connect}) {
      const ControlState state;
      state.setStatusText(role, c.text);
      const std::string document = buildStatusDocument(state);
      const std::string key = role == Role::share ? "serverError" : "clientError";
      const std::string expected = "\"" + key + "\":" + (c.error ? "true" : "false");
      EXPECT_NE(document.find(expected), std::string::npos) << c.text << " in " << document;
      if (role == Role::share) {
        EXPECT_NE(document.find(std::string("\"error\":") + (c.error ? "true" : "false")), std::string::npos);
      }
    }
  }
}

TEST(ActivityLog, StampsTheTimeOfDayAtUtcPlus8) {
  const struct {
    long long unixSeconds;
    const char* stamp;
  } cases[] = {
      {0, "08:00:00 中国时间"},                         // 1970-01-01 00:00:00 UTC
      {15 * 3600 + 59 * 60 + 59, "23:59:59 中国时间"},  // 15:59:59 UTC
      {16 * 3600, "00:00:00 中国时间"},                 // 16:00:00 UTC
      {-1, "08:00:00 中国时间"},                        // before 1970
      {-86400 * 365, "08:00:00 中国时间"},
      {1700000000, "06:13:20 中国时间"},  // 2023-11-14 22:13:20 UTC
  };
  for (const auto& c : cases) {
    ManualClock manual;
    *manual.now = atUnixSeconds(c.unixSeconds);
    const ControlState state(manual.clock());
    state.appendLog("共享模式已停止");
    state.appendLog("");
    EXPECT_EQ(state.logLines(), (std::vector<std::string>{std::string(c.stamp) + " | 共享模式已停止",
                                                          std::string(c.stamp) + " | "}))
        << c.unixSeconds;
  }
}

// 59.999 s must read 08:00:59; rounding would give 08:01:00.
TEST(ActivityLog, DropsTheFractionOfASecond) {
  ManualClock manual;
  *manual.now = atUnixSeconds(59) + std::chrono::milliseconds(999);
  const ControlState state(manual.clock());
  state.appendLog("x");
  EXPECT_EQ(state.logLines().front(), "08:00:59 中国时间 | x");
}

TEST(ActivityLog, KeepsTheLast300Lines) {
  const struct {
    int appends;
    int firstKept;
  } cases[] = {{299, 1}, {300, 1}, {301, 2}, {1000, 701}};
  for (const auto& c : cases) {
    ManualClock manual;
    const ControlState state(manual.clock());
    for (int i = 1; i <= c.appends; ++i) state.appendLog(std::to_string(i));
    const auto lines = state.logLines();
    const int expectedSize = std::min(c.appends, 300);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(expectedSize)) << c.appends;
    EXPECT_EQ(lines.front(), "08:00:00 中国时间 | " + std::to_string(c.firstKept)) << c.appends;
    EXPECT_EQ(lines.back(), "08:00:00 中国时间 | " + std::to_string(c.appends)) << c.appends;
  }
}

TEST(ControlState, CopiesShareTheSameParts) {
  const ControlState original;
  const ControlState copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  copy.setRunning(Role::connect, true);
  copy.setStatusText(Role::share, "共享模式已停止");
  copy.appendLog("远程设备连接已停止");
  copy.devices().replace({{"serial-1", "ADB Device", false}});
  EXPECT_TRUE(original.isRunning(Role::connect));
  EXPECT_FALSE(original.isRunning(Role::share));
  EXPECT_EQ(original.statusText(Role::share), "共享模式已停止");
  EXPECT_EQ(original.statusText(Role::connect), "空闲");
  EXPECT_EQ(original.logLines().size(), 1u);
  EXPECT_EQ(original.devices().copy().size(), 1u);
  // setRunning returns the previous value, which is how a caller learns whether the role was
  // already running. Setting through one copy and clearing through the other shows that both see
  // the same flag.
  EXPECT_FALSE(original.setRunning(Role::share, true));
  EXPECT_TRUE(copy.setRunning(Role::share, false));
}

TEST(DeviceList, MarksExactlyTheSelectedSerials) {
  const ControlState state;
  state.devices().replace({{"a", "A", true}, {"b", "B", false}, {"c", "C", false}});
  // The new selection replaces the old one: "a" loses its mark, "b" gains it, and the unknown "z"
  // adds no entry.
  state.devices().markSelection({"b", "z"});
  EXPECT_EQ(state.devices().copy(),
            (std::vector<DeviceEntry>{{"a", "A", false}, {"b", "B", true}, {"c", "C", false}}));
}

}  // namespace
}  // namespace varnwick::control
