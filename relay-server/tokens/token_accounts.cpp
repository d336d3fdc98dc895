/*
 * Counts and lists what each token has open, through objects that undo their own entry. Admitting
 * an agent or tunnel checks the limit and takes the place under one hold of the account's lock, so
 * two threads cannot both get the last one. The Place or Listing handed out reverses this in its
 * destructor and shares ownership of the account, which therefore outlives its removal by a
 * reload.
 */
#include "relay-server/tokens/token_accounts.hpp"

namespace varnwick::relay_server {

TokenAccount::TokenAccount(TokenId id, const TokenSettings& settings) : id_(id) { apply(settings); }

std::string TokenAccount::name() const {
  std::lock_guard guard(mutex_);
  return displayName(id_, settings_);
}

std::string TokenAccount::series() const {
  std::lock_guard guard(mutex_);
  return settings_.name.empty() ? unnamedSeries : settings_.name;
}

TokenSettings TokenAccount::settings() const {
  std::lock_guard guard(mutex_);
  return settings_;
}

// A lowered limit closes nothing: with 5 tunnels open and maxTunnels cut to 3, new ones are
// refused until only 2 are left.
void TokenAccount::apply(const TokenSettings& settings) {
  {
    std::lock_guard guard(mutex_);
    settings_ = settings;
  }
  toDevice.setRate(settings.bytesPerSecond);
  toClient.setRate(settings.bytesPerSecond);
}

TokenAccount::Place::~Place() {
  // A moved-from Place has a null account and must return before locking: the temporary in
  // admitAgent and admitTunnel is destroyed while their guard still holds this mutex, which is not
  // recursive.
  if (!account_) return;
  std::lock_guard guard(account_->mutex_);
  if (!device_) {
    --account_->tunnelCount_;
    return;
  }
  // The entry goes when its count reaches zero, because admitAgent takes the size of this map as
  // the number of devices online.
  const auto found = account_->agentConnections_.find(*device_);
  if (found != account_->agentConnections_.end() && --found->second == 0)
    account_->agentConnections_.erase(found);
}

std::optional<TokenAccount::Place> TokenAccount::admitAgent(const std::shared_ptr<TokenAccount>& account,
                                                            const std::string& deviceId) {
  std::lock_guard guard(account->mutex_);
  auto& devices = account->agentConnections_;
  const auto& limit = account->settings_.maxDevices;
  // With a limit of 2 and devices a and b online, c is refused, while a second connection of a
  // passes and raises a's count to 2.
  if (limit && !devices.contains(deviceId) && devices.size() >= *limit) return std::nullopt;
  ++devices[deviceId];
  return Place(account, deviceId);
}

std::optional<TokenAccount::Place> TokenAccount::admitTunnel(const std::shared_ptr<TokenAccount>& account) {
  std::lock_guard guard(account->mutex_);
  const auto& limit = account->settings_.maxTunnels;
  if (limit && account->tunnelCount_ >= *limit) return std::nullopt;
  ++account->tunnelCount_;
  return Place(account, std::nullopt);
}

template <>
std::list<std::shared_ptr<AgentRecord>>& TokenAccount::records<AgentRecord>() {
  return agents_;
}
template <>
std::list<std::shared_ptr<TunnelRecord>>& TokenAccount::records<TunnelRecord>() {
  return tunnels_;
}

template <class Record>
TokenAccount::Listing<Record>::Listing::~Listing() {
  if (!account_) return;
  std::lock_guard guard(account_->mutex_);
  // Iterators of a std::list survive the insertion and removal of other elements, so at_ still
  // points at this record. The caller of records must hold mutex_, as here.
  account_->records<Record>().erase(at_);
}
template class TokenAccount::Listing<AgentRecord>;
template class TokenAccount::Listing<TunnelRecord>;

TokenAccount::Listing<AgentRecord> TokenAccount::list(const std::shared_ptr<TokenAccount>& account,
                                                      std::shared_ptr<AgentRecord> record) {
  std::lock_guard guard(account->mutex_);
  return {account, account->agents_.insert(account->agents_.end(), std::move(record))};
}

TokenAccount::Listing<TunnelRecord> TokenAccount::list(const std::shared_ptr<TokenAccount>& account,
                                                       std::shared_ptr<TunnelRecord> record) {
  std::lock_guard guard(account->mutex_);
  return {account, account->tunnels_.insert(account->tunnels_.end(), std::move(record))};
}

TokenAccount::Snapshot TokenAccount::snapshot() const {
  std::lock_guard guard(mutex_);
  Snapshot snapshot;
  // Calling name() or series() here would lock mutex_ a second time and deadlock.
  snapshot.name = displayName(id_, settings_);
  snapshot.series = settings_.name.empty() ? unnamedSeries : settings_.name;
  for (const auto& agent : agents_) snapshot.agents.push_back(*agent);
  for (const auto& tunnel : tunnels_) {
    // Copied field by field because the atomics make a TunnelRecord uncopyable; the two byte
    // counts may stem from slightly different moments.
    snapshot.tunnels.push_back({tunnel->deviceId, tunnel->port, tunnel->since,
                                tunnel->toDevice.load(std::memory_order_relaxed),
                                tunnel->toClient.load(std::memory_order_relaxed)});
  }
  return snapshot;
}

TokenAccounts::TokenAccounts(const std::vector<std::pair<TokenId, TokenSettings>>& tokens) { apply(tokens); }

void TokenAccounts::apply(const std::vector<std::pair<TokenId, TokenSettings>>& tokens) {
  std::map<TokenId, std::shared_ptr<TokenAccount>> next;
  std::lock_guard guard(mutex_);
  for (const auto& [id, settings] : tokens) {
    if (const auto found = accounts_.find(id); found != accounts_.end()) {
      found->second->apply(settings);
      // The same account object carries over, so places and listings taken before the reload go on
      // counting, now against the new limits.
      next.emplace(id, found->second);
    } else {
      next.emplace(id, std::make_shared<TokenAccount>(id, settings));
    }
  }
  accounts_ = std::move(next);
}

std::shared_ptr<TokenAccount> TokenAccounts::find(TokenId id) const {
  std::lock_guard guard(mutex_);
  const auto found = accounts_.find(id);
  return found == accounts_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<TokenAccount>> TokenAccounts::all() const {
  std::lock_guard guard(mutex_);
  std::vector<std::shared_ptr<TokenAccount>> result;
  for (const auto& [id, account] : accounts_) result.push_back(account);
  return result;
}

}  // namespace varnwick::relay_server
