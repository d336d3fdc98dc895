#include "connect/connect_mode.hpp"

#include <thread>

#include "connect/local_entry.hpp"

namespace varnwick::connect {

using control::Role;

Result<void> startConnectMode(const control::ControlState& state, const control::ConnectStart& request,
                              const ConnectSettings& settings) {
  if (state.isRunning(Role::connect)) return ErrorText{"连接模式已经运行"};
  if (request.token.empty()) return ErrorText{"请输入访问令牌"};
  if (request.remotePort == 0) return ErrorText{"请输入有效的远程端口"};

  auto entry = openLocalEntry(settings.entry);
  if (!entry) {
    const auto& failure = entry.error();
    const char* reason =
        failure.step == EntryError::Step::bind ? "本机 ADB 入口不可用：" : "无法启动本机入口：";
    return ErrorText{reason + failure.text};
  }

  state.setRunning(Role::connect, true);
  state.setStatusText(Role::connect, "连接模式运行中");
  state.appendLog("远程端口 " + std::to_string(request.remotePort) + " 已映射到本机 5038");
  TunnelSettings tunnel{settings.relay, request.token, request.remotePort};
  try {
    std::thread(runLocalEntry, std::move(*entry), std::move(tunnel), state).detach();
  } catch (const std::system_error& failure) {
    // Without its thread the entry would sit open with nobody accepting: report it like any
    // other failure of the running role, which the user can stop and start again.
    state.appendLog(std::string("本机连接监听失败：") + failure.what());
  }
  return {};
}

void stopConnectMode(const control::ControlState& state) {
  state.setRunning(Role::connect, false);
  state.setStatusText(Role::connect, "连接模式已停止");
  state.appendLog("远程设备连接已停止");
}

}  // namespace varnwick::connect
