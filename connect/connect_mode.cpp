/*
 * Starts and stops the role that listens locally and carries each accepted connection to a remote
 * port. A start passes through parsing, refusals and opening the listener before it touches the
 * shared state, then hands the listener to a detached thread. That thread and the stop share only
 * the running flag in the control state.
 */
#include "connect/connect_mode.hpp"

#include <thread>

#include "connect/local_entry.hpp"
#include "control/start_body.hpp"

namespace varnwick::connect {

using control::Role;

control::Reply startConnectMode(const control::ControlState& state, std::string_view body,
                                const ConnectSettings& settings) {
  const auto value = control::parseStartBody(body);
  if (!value) return control::parameterErrorReply(Role::connect);
  const std::string token = control::readToken(*value);
  const std::uint16_t remotePort = control::readPort(*value);

  if (state.isRunning(Role::connect)) return control::refuseStart(state, Role::connect, "连接模式已经运行");
  if (token.empty()) return control::refuseStart(state, Role::connect, "请输入访问令牌");
  if (remotePort == 0) return control::refuseStart(state, Role::connect, "请输入有效的远程端口");

  // Opened before the flag is set, so a failed bind is refused with the role still stopped.
  auto entry = openLocalEntry(settings.entry);
  if (!entry) {
    const auto& failure = entry.error();
    const char* reason = failure.step == EntryError::Step::bind ? "本机 ADB 入口不可用：" : "无法启动本机入口：";
    return control::refuseStart(state, Role::connect, reason + failure.text);
  }

  // Must precede the thread: runLocalEntry loops only while this flag is set, and would otherwise
  // return at once and close the listener.
  state.setRunning(Role::connect, true);
  state.setStatusText(Role::connect, "连接模式运行中");
  state.appendLog("远程端口 " + std::to_string(remotePort) + " 已映射到本机 5038");
  TunnelSettings tunnel{settings.relay, token, remotePort};
  try {
    std::thread(runLocalEntry, std::move(*entry), std::move(tunnel), state).detach();
  } catch (const std::system_error& failure) {
    // Without its thread the entry would sit open with nobody accepting: report it like any
    // other failure of the running role, which the user can stop and start again.
    state.appendLog(std::string("本机连接监听失败：") + failure.what());
  }
  // Also reached when the thread failed to start, with the running flag still set.
  return control::jsonReply(control::buildStatusDocument(state));
}

void stopConnectMode(const control::ControlState& state) {
  state.setRunning(Role::connect, false);
  state.setStatusText(Role::connect, "连接模式已停止");
  state.appendLog("远程设备连接已停止");
}

}  // namespace varnwick::connect
