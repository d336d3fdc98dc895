#include "relay-server/shared/connection_limiter.hpp"

#include <sys/ioctl.h>

#include <algorithm>

namespace varnwick::relay_server {

namespace {

// Drops a count and forgets keys that reach zero, so the maps hold only live peers.
template <class Map, class Key>
void decrement(Map& counts, const Key& key) {
  const auto found = counts.find(key);
  if (found == counts.end()) return;
  if (--found->second == 0) counts.erase(found);
}

}  // namespace

ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    total_ = std::exchange(other.total_, false);
    address_ = std::exchange(other.address_, std::nullopt);
    token_ = std::exchange(other.token_, std::nullopt);
    closable_ = std::exchange(other.closable_, std::nullopt);
    unfinished_ = std::exchange(other.unfinished_, std::nullopt);
  }
  return *this;
}

void ConnectionLimiter::Slot::release() {
  if (owner_ == nullptr) return;
  std::lock_guard guard(owner_->mutex_);
  if (total_) --owner_->total_;
  if (address_) decrement(owner_->perAddress_, *address_);
  if (token_) decrement(owner_->perToken_, *token_);
  // Once this returns the closer is never called again.
  if (closable_) owner_->closables_.erase(*closable_);
  closable_.reset();
  if (unfinished_) owner_->listOf(**unfinished_).erase(*unfinished_);
  unfinished_.reset();
  owner_ = nullptr;
}

std::optional<ConnectionLimiter::Slot> ConnectionLimiter::admitAddress(const boost::asio::ip::address& peer,
                                                                       int descriptor) {
  const auto address = clientAddress(peer, limits_.ipv6PrefixBits).group;
  Evictor victim;
  std::optional<Slot> slot;
  {
    std::lock_guard guard(mutex_);
    std::size_t& count = perAddress_[address];
    if ((limits_.perAddress != 0 && count >= limits_.perAddress) || !makeRoom(victim)) {
      if (count == 0) perAddress_.erase(address);
      return std::nullopt;
    }
    ++count;
    slot = newSlot(descriptor);
    slot->address_ = address;
  }
  if (victim) victim();
  return slot;
}

std::size_t ConnectionLimiter::handshakeRoom() const {
  const std::size_t share = limits_.total * limits_.handshakePercent / 100;
  return std::min(limits_.total, std::max(share, limits_.minHandshakes));
}

bool ConnectionLimiter::makeRoom(Evictor& victim) {
  // Evicted connections still count in the total until they have gone, which takes a moment on
  // their own threads; a newcomer may use the place of one meanwhile, but no more than a share's
  // worth of them at once.
  const std::size_t settled = total_ - std::min(total_, evicting_.size());
  const std::size_t waiting = unfinishedLocked();
  if (settled < limits_.total && waiting < handshakeRoom()) return true;
  if (waiting == 0 || evicting_.size() >= handshakeRoom()) return false;
  // A connection accepted a moment ago may have sent its first bytes already, unseen by its
  // thread yet: one with bytes waiting is no longer silent. (FIONREAD only asks the kernel; a
  // few of them per admission at most.)
  auto& silent = stages_[static_cast<std::size_t>(Stage::silent)];
  auto& speaking = stages_[static_cast<std::size_t>(Stage::speaking)];
  for (int looked = 0; looked < 8 && !silent.empty(); ++looked) {
    int waitingBytes = 0;
    const auto first = silent.begin();
    if (first->descriptor < 0 || ::ioctl(first->descriptor, FIONREAD, &waitingBytes) != 0 ||
        waitingBytes == 0)
      break;
    first->stage = static_cast<std::size_t>(Stage::speaking);
    speaking.splice(speaking.end(), silent, first);
  }
  auto* stage =
      &*std::find_if(stages_.begin(), stages_.end(), [](const auto& list) { return !list.empty(); });
  if (stage == &silent && !speaking.empty() && speaking.front().admitted < silent.front().admitted &&
      std::chrono::steady_clock::now() - silent.front().admitted < limits_.newcomerGrace)
    stage = &speaking;
  const auto oldest = stage->begin();
  oldest->evicted = true;
  victim = std::move(oldest->evictor);
  evicting_.splice(evicting_.end(), *stage, oldest);
  // An entry not yet told how to close is closed as soon as it is (onEvict).
  if (!victim) victim = [] {};
  return true;
}

ConnectionLimiter::Slot ConnectionLimiter::newSlot(int descriptor) {
  ++total_;
  Slot slot;
  slot.owner_ = this;
  slot.total_ = true;
  auto& silent = stages_[static_cast<std::size_t>(Stage::silent)];
  slot.unfinished_ =
      silent.insert(silent.end(), Unfinished{{}, false, 0, std::chrono::steady_clock::now(), descriptor});
  return slot;
}

void ConnectionLimiter::onEvict(Slot& slot, Evictor evictor) {
  {
    std::lock_guard guard(mutex_);
    if (!slot.unfinished_) return;
    if (!(*slot.unfinished_)->evicted) {
      (*slot.unfinished_)->evictor = std::move(evictor);
      return;
    }
  }
  evictor();
}

bool ConnectionLimiter::finished(Slot& slot) {
  std::lock_guard guard(mutex_);
  if (!slot.unfinished_) return true;
  const bool evicted = (*slot.unfinished_)->evicted;
  listOf(**slot.unfinished_).erase(*slot.unfinished_);
  slot.unfinished_.reset();
  return !evicted;
}

std::chrono::milliseconds ConnectionLimiter::handshakeTimeout(std::chrono::milliseconds base) {
  std::size_t waiting = 0;
  {
    std::lock_guard guard(mutex_);
    waiting = unfinishedLocked();
  }
  // Up to half the share the full time; from there down to a tenth of it when the share is full,
  // as HAProxy and nginx operators do by hand under attack: a client that finishes promptly
  // never notices, a silent one leaves sooner.
  const std::size_t room = handshakeRoom();
  if (waiting * 2 <= room) return base;
  const double fill = std::min(1.0, static_cast<double>(waiting * 2 - room) / static_cast<double>(room));
  const auto shrunk = std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(base.count()) * (1.0 - 0.9 * fill)));
  return std::max(std::min(base, std::chrono::milliseconds(1000)), shrunk);
}

std::size_t ConnectionLimiter::unfinished() {
  std::lock_guard guard(mutex_);
  return unfinishedLocked();
}

std::size_t ConnectionLimiter::unfinishedLocked() const {
  std::size_t count = 0;
  for (const auto& stage : stages_) count += stage.size();
  return count;
}

void ConnectionLimiter::advance(Slot& slot, Stage stage) {
  std::lock_guard guard(mutex_);
  if (!slot.unfinished_ || (*slot.unfinished_)->evicted) return;
  const auto at = *slot.unfinished_;
  const auto index = static_cast<std::size_t>(stage);
  if (at->stage >= index) return;
  auto& from = stages_[at->stage];
  at->stage = index;
  stages_[index].splice(stages_[index].end(), from, at);
}

std::optional<ConnectionLimiter::Slot> ConnectionLimiter::admitFromProxy(int descriptor) {
  Evictor victim;
  std::optional<Slot> slot;
  {
    std::lock_guard guard(mutex_);
    if (!makeRoom(victim)) return std::nullopt;
    slot = newSlot(descriptor);
  }
  if (victim) victim();
  return slot;
}

bool ConnectionLimiter::addClient(Slot& slot, const boost::asio::ip::address& peer) {
  const auto client = clientAddress(peer, limits_.ipv6PrefixBits).group;
  std::lock_guard guard(mutex_);
  std::size_t& count = perAddress_[client];
  if (limits_.perAddress != 0 && count >= limits_.perAddress) {
    if (count == 0) perAddress_.erase(client);
    return false;
  }
  ++count;
  slot.address_ = client;
  return true;
}

std::optional<ConnectionLimiter::Slot> ConnectionLimiter::admitToken(TokenId token, Closer closer,
                                                                     bool agent) {
  std::lock_guard guard(mutex_);
  std::size_t& count = perToken_[token];
  if (count >= limits_.perToken) {
    if (count == 0) perToken_.erase(token);
    return std::nullopt;
  }
  ++count;
  Slot slot;
  slot.owner_ = this;
  slot.token_ = token;
  if (closer) slot.closable_ = closables_.insert(closables_.end(), Closable{token, agent, std::move(closer)});
  return slot;
}

template <class Choose>
void ConnectionLimiter::closeWhere(Choose choose, const char* reason) {
  // Closers only post work to the connections' own threads, so calling them under the lock
  // cannot wait on anything.
  std::lock_guard guard(mutex_);
  for (const auto& closable : closables_) {
    if (choose(closable)) closable.closer(reason);
  }
}

void ConnectionLimiter::closeTokens(const std::set<TokenId>& tokens) {
  if (tokens.empty()) return;
  closeWhere([&tokens](const Closable& closable) { return tokens.contains(closable.token); },
             "token-removed");
}

void ConnectionLimiter::drain() {
  draining_ = true;
  closeWhere([](const Closable& closable) { return closable.agent; }, "draining");
}

std::size_t ConnectionLimiter::open() {
  std::lock_guard guard(mutex_);
  return total_;
}

}  // namespace varnwick::relay_server
