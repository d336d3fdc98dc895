#include "relay-server/token_list.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace varnwick::relay_server {

namespace {

std::array<unsigned char, 32> digestOf(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

TokenList::TokenList(const std::vector<Line>& lines) {
  std::set<std::string_view> seen;
  auto entries = std::make_shared<Entries>();
  for (const auto& line : lines) {
    if (line.token.empty() || !seen.insert(line.token).second) continue;
    entries->push_back({digestOf(line.token), line.id});
    highestId_ = std::max(highestId_, line.id);
  }
  entries_ = std::move(entries);
}

// The pointer is copied, not moved, so the source still has its entries and size() on it keeps
// working. The mutex cannot be moved; the new list has its own.
TokenList::TokenList(TokenList&& other) noexcept {
  std::lock_guard guard(other.mutex_);
  entries_ = other.entries_;
  highestId_ = other.highestId_;
}

// The lock is held only to copy the pointer. Whoever keeps the result can walk that set without a
// lock, even after replace() has published another.
std::shared_ptr<const TokenList::Entries> TokenList::snapshot() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

std::size_t TokenList::size() const { return snapshot()->size(); }

TokenList::Change TokenList::replace(const TokenList& next) {
  const auto incoming = next.snapshot();
  std::lock_guard guard(mutex_);
  std::map<std::array<unsigned char, 32>, TokenId> kept;
  std::set<TokenId> current;
  for (const auto& entry : *entries_) {
    kept.emplace(entry.digest, entry.id);
    current.insert(entry.id);
  }
  Change change;
  auto entries = std::make_shared<Entries>();
  std::set<TokenId> staying;
  // Ids of staying tokens first, so that a new token never takes one of them.
  for (const auto& entry : *incoming) {
    if (const auto found = kept.find(entry.digest); found != kept.end()) staying.insert(found->second);
  }
  for (const auto& entry : *incoming) {
    if (const auto found = kept.find(entry.digest); found != kept.end()) {
      entries->push_back({entry.digest, found->second});
      continue;
    }
    // A number beyond every one handed out so far is free by construction; a line number is
    // free only when no token ever had it, so a removed token's name is never reused.
    TokenId id = entry.id > highestId_ ? entry.id : ++highestId_;
    highestId_ = std::max(highestId_, id);
    entries->push_back({entry.digest, id});
    ++change.added;
  }
  for (const TokenId id : current) {
    if (!staying.contains(id)) change.removed.insert(id);
  }
  entries_ = std::move(entries);
  return change;
}

// Empty and repeated tokens use up their number too, although the constructor drops them.
TokenList TokenList::fromTokens(const std::vector<std::string>& tokens) {
  std::vector<Line> lines;
  for (std::size_t index = 0; index < tokens.size(); ++index) lines.push_back({index + 1, tokens[index]});
  return TokenList(lines);
}

std::optional<TokenId> TokenList::find(std::string_view candidate) const {
  // Comparing digests rather than texts keeps the token's length out of the timing, and every
  // entry is compared so the position of a match does not show either.
  const auto digest = digestOf(candidate);
  const auto entries = snapshot();
  TokenId found = 0;
  bool matched = false;
  for (const auto& entry : *entries) {
    const bool same = CRYPTO_memcmp(digest.data(), entry.digest.data(), digest.size()) == 0;
    found = same ? entry.id : found;
    // A separate flag records the match, so no id value has to stand for a miss.
    matched = matched || same;
  }
  if (!matched) return std::nullopt;
  return found;
}

Result<TokenList> loadTokenList(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int code = errno;
    return ErrorText{"cannot read tokens file " + file.string() + ": " + std::strerror(code) + " (os error " +
                     std::to_string(code) + ")"};
  }
  std::vector<TokenList::Line> lines;
  std::string text;
  for (TokenId number = 1; std::getline(in, text); ++number) {
    const auto token = trimmed(text);
    if (!token.empty()) lines.push_back({number, std::string(token)});
  }
  if (in.bad()) return ErrorText{"cannot read tokens file " + file.string()};
  TokenList tokens(lines);
  if (tokens.size() == 0) return ErrorText{"tokens file " + file.string() + " holds no token"};
  return tokens;
}

}  // namespace varnwick::relay_server
