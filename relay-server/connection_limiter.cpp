#include "relay-server/connection_limiter.hpp"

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
  // Moving a slot onto itself must not reach release(), which would give its counts back.
  if (this != &other) {
    release();
    // exchange() empties the source as well; a plain move would leave its owner and optionals set,
    // and the same counts would be dropped twice.
    owner_ = std::exchange(other.owner_, nullptr);
    total_ = std::exchange(other.total_, false);
    address_ = std::exchange(other.address_, std::nullopt);
    token_ = std::exchange(other.token_, std::nullopt);
    closable_ = std::exchange(other.closable_, std::nullopt);
  }
  return *this;
}

void ConnectionLimiter::Slot::release() {
  // This test must come before the lock: the admit methods destroy their moved-from local slot
  // while they still hold the same mutex, which is not recursive.
  if (owner_ == nullptr) return;
  std::lock_guard guard(owner_->mutex_);
  if (total_) --owner_->total_;
  if (address_) decrement(owner_->perAddress_, *address_);
  if (token_) decrement(owner_->perToken_, *token_);
  // Once this returns the closer is never called again.
  if (closable_) owner_->closables_.erase(*closable_);
  closable_.reset();
  owner_ = nullptr;
}

std::optional<ConnectionLimiter::Slot> ConnectionLimiter::admitAddress(
    const boost::asio::ip::address& peer) {
  const auto address = clientAddress(peer, limits_.ipv6PrefixBits).group;
  std::lock_guard guard(mutex_);
  if (total_ >= limits_.total) return std::nullopt;
  std::size_t& count = perAddress_[address];
  if (limits_.perAddress != 0 && count >= limits_.perAddress) {
    if (count == 0) perAddress_.erase(address);
    return std::nullopt;
  }
  ++count;
  ++total_;
  Slot slot;
  slot.owner_ = this;
  slot.total_ = true;
  slot.address_ = address;
  return slot;
}

std::optional<ConnectionLimiter::Slot> ConnectionLimiter::admitFromProxy() {
  std::lock_guard guard(mutex_);
  if (total_ >= limits_.total) return std::nullopt;
  ++total_;
  Slot slot;
  slot.owner_ = this;
  slot.total_ = true;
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
  // List iterators stay valid while other entries come and go, so release() can erase exactly this
  // entry.
  if (closer) slot.closable_ = closables_.insert(closables_.end(), Closable{token, agent, std::move(closer)});
  return slot;
}

template <class Choose>
void ConnectionLimiter::closeWhere(Choose choose, const char* reason) {
  // Closers only post work to the connections' own threads, so calling them under the lock
  // cannot wait on anything.
  std::lock_guard guard(mutex_);
  // A closer must not release a slot before it returns: that would lock the mutex again and erase
  // the entry the loop stands on.
  for (const auto& closable : closables_) {
    if (choose(closable)) closable.closer(reason);
  }
}

void ConnectionLimiter::closeTokens(const std::set<TokenId>& tokens) {
  if (tokens.empty()) return;
  closeWhere([&tokens](const Closable& closable) { return tokens.contains(closable.token); }, "token-removed");
}

void ConnectionLimiter::drain() {
  // Set first, so that draining() is already true when the first agent is told to go.
  draining_ = true;
  closeWhere([](const Closable& closable) { return closable.agent; }, "draining");
}

std::size_t ConnectionLimiter::open() {
  std::lock_guard guard(mutex_);
  return total_;
}

}  // namespace varnwick::relay_server
