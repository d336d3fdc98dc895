#include "control/control_state.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace varnwick::control {

std::vector<DeviceEntry> DeviceList::copy() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void DeviceList::replace(std::vector<DeviceEntry> entries) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
}

// A serial that matches no entry is ignored, and an empty set deselects everything.
void DeviceList::markSelection(const std::set<std::string>& serials) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) entry.selected = serials.contains(entry.serial);
}

RoleRun::Watch::~Watch() {
  std::lock_guard lock(run_.mutex_);
  run_.watchers_.erase(id_);
}

void RoleRun::end() {
  std::lock_guard lock(mutex_);
  if (!open_.exchange(false)) return;
  for (const auto& [id, onEnd] : watchers_) onEnd();
  watchers_.clear();
}

std::unique_ptr<RoleRun::Watch> RoleRun::watch(std::function<void()> onEnd) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  if (open_.load()) {
    watchers_.emplace(id, std::move(onEnd));
  } else {
    onEnd();
  }
  return std::make_unique<Watch>(*this, id);
}

ControlState::ControlState(Clock clock)
    : serverRunning_(std::make_shared<std::atomic<bool>>(false)),
      clientRunning_(std::make_shared<std::atomic<bool>>(false)),
      serverRun_(std::make_shared<CurrentRun>()),
      clientRun_(std::make_shared<CurrentRun>()),
      devices_(std::make_shared<DeviceList>()),
      serverStatusText_(std::make_shared<SharedText>()),
      clientStatusText_(std::make_shared<SharedText>()),
      log_(std::make_shared<ActivityLog>(std::move(clock))) {
  serverStatusText_->text = "空闲";
  clientStatusText_->text = "空闲";
}

void ControlState::appendLog(const std::string& message) const { log_->append(message); }
void ControlState::appendLog(const char* message) const { log_->append(message); }

ControlState::SharedText& ControlState::textOf(Role role) const {
  return role == Role::share ? *serverStatusText_ : *clientStatusText_;
}

std::atomic<bool>& ControlState::flagOf(Role role) const {
  return role == Role::share ? *serverRunning_ : *clientRunning_;
}

void ControlState::setStatusText(Role role, std::string text) const {
  auto& shared = textOf(role);
  std::lock_guard lock(shared.mutex);
  shared.text = std::move(text);
}

std::string ControlState::statusText(Role role) const {
  auto& shared = textOf(role);
  std::lock_guard lock(shared.mutex);
  return shared.text;
}

bool ControlState::setRunning(Role role, bool running) const { return flagOf(role).exchange(running); }

bool ControlState::isRunning(Role role) const { return flagOf(role).load(); }

ControlState::CurrentRun& ControlState::runOf(Role role) const {
  return role == Role::share ? *serverRun_ : *clientRun_;
}

std::shared_ptr<RoleRun> ControlState::beginRun(Role role) const {
  auto next = std::make_shared<RoleRun>();
  std::shared_ptr<RoleRun> previous;
  {
    auto& current = runOf(role);
    std::lock_guard lock(current.mutex);
    previous = std::exchange(current.run, next);
  }
  if (previous) previous->end();
  return next;
}

void ControlState::endRun(Role role) const {
  std::shared_ptr<RoleRun> previous;
  {
    auto& current = runOf(role);
    std::lock_guard lock(current.mutex);
    previous = std::exchange(current.run, nullptr);
  }
  if (previous) previous->end();
}

bool isErrorText(std::string_view text) { return text.starts_with("错误"); }

std::string buildStatusDocument(const ControlState& state) {
  // Each text is read once into a local, so the text and the error flag derived from it below
  // agree.
  const std::string serverText = state.statusText(Role::share);
  const std::string clientText = state.statusText(Role::connect);
  const bool serverRunning = state.isRunning(Role::share);
  const bool clientRunning = state.isRunning(Role::connect);

  auto devices = nlohmann::json::array();
  // The loop walks a copy, so the list's lock is not held while the JSON is built.
  for (const auto& entry : state.devices().copy()) {
    devices.push_back({{"model", entry.model}, {"selected", entry.selected}, {"serial", entry.serial}});
  }

  // nlohmann's object keeps its keys sorted by byte value, which is the order the document
  // promises.
  const nlohmann::json document = {
      {"ok", true},
      {"serverRunning", serverRunning},
      {"clientRunning", clientRunning},
      {"serverStatusText", serverText},
      {"clientStatusText", clientText},
      {"serverError", isErrorText(serverText)},
      {"clientError", isErrorText(clientText)},
      {"statusText", serverText},
      {"error", isErrorText(serverText)},
      {"devices", std::move(devices)},
      {"logs", state.logLines()},
  };
  // Replacing invalid UTF-8 keeps this from ever failing, whatever a log line holds.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace varnwick::control
