#include "share/share_mode.hpp"

#include "adb/local_adb.hpp"
#include "share/agent_link.hpp"

namespace varnwick::share {

using control::Role;

Result<void> startShareMode(const control::ControlState& state, const control::ShareStart& request,
                            const ShareSettings& settings) {
  if (state.isRunning(Role::share)) return ErrorText{"共享模式已经运行"};
  if (request.token.empty()) return ErrorText{"请输入访问令牌"};
  if (auto started = adb::startAdbServer(settings.adbTool); !started) {
    return ErrorText{"无法启动本机 ADB：" + started.error().text};
  }
  // The list is refreshed before the selection is looked at, so even a refused start shows the
  // devices as they are now.
  const auto devices = adb::refreshDevices(state.devices(), settings.adbTool);
  if (request.selected.empty()) return ErrorText{"请先勾选要共享的设备"};
  std::vector<control::DeviceEntry> matched;
  for (const auto& device : devices) {
    if (request.selected.contains(device.serial)) matched.push_back(device);
  }
  if (matched.empty()) return ErrorText{"勾选的设备当前不可用，请刷新设备"};

  adb::markSelection(state.devices(), request.selected);
  // This start's own run: its links and its spare end with it, never with a later start's.
  const auto run = state.beginRun(Role::share);
  state.setRunning(Role::share, true);
  state.setStatusText(Role::share, "共享模式运行中");
  state.appendLog("发现 " + std::to_string(matched.size()) + " 台本地设备，开始连接远程中继");
  // One spare for the next device tunnel of any of them, kept while one of them is registered
  // (see relay/spare_tunnels.hpp: the device leg is what a first connection after a quiet spell
  // waits for, so the role holds that one connection even while idle); it closes once the run ends.
  const auto tunnels = std::make_shared<relay::TunnelLauncher>(
      settings.relay, [run] { return run->isOpen(); }, relay::SpareKeeping::whileLinksUp);
  for (const auto& device : matched)
    startAgentLink(device.serial, device.model, request.token, state, settings, run, tunnels);
  return {};
}

void stopShareMode(const control::ControlState& state) {
  state.setRunning(Role::share, false);
  state.endRun(Role::share);
  state.setStatusText(Role::share, "共享模式已停止");
  state.appendLog("本地设备共享已停止");
}

}  // namespace varnwick::share
