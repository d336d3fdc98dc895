// The access tokens the relay accepts. Tokens are kept only as SHA-256 digests and compared
// in constant time; logs name a token by its line in the tokens file, never by its text.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/error_text.hpp"

namespace varnwick::relay_server {

// The line of the tokens file that held a token when the relay first accepted it: a name for
// it that is safe to log, and the key of its devices and counts.
using TokenId = std::size_t;

// Safe to use from any thread; a reload replaces the whole set at once.
class TokenList {
 public:
  // Each token with the line number it came from.
  struct Line {
    TokenId id;
    std::string token;
  };
  explicit TokenList(const std::vector<Line>& lines);
  // Tokens numbered 1, 2, ... in the given order.
  static TokenList fromTokens(const std::vector<std::string>& tokens);
  TokenList(TokenList&& other) noexcept;
  TokenList& operator=(TokenList&&) = delete;

  // The token's id, or nothing when it is not accepted. Takes the same time whichever token
  // matches and how much of it does.
  std::optional<TokenId> find(std::string_view candidate) const;
  std::size_t size() const;

  struct Change {
    std::size_t added = 0;
    std::set<TokenId> removed;
  };
  // Takes the tokens of `next` in place of these. A token that stays keeps its id, even when
  // its line moved, so that its devices and connections stay its own; a new token is named by
  // its line unless that name was ever given to another token, then by the next unused number.
  Change replace(const TokenList& next);

 private:
  struct Entry {
    std::array<unsigned char, 32> digest;
    TokenId id;
  };
  using Entries = std::vector<Entry>;
  std::shared_ptr<const Entries> snapshot() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Entries> entries_;
  TokenId highestId_ = 0;
};

// One token per line; spaces and tabs around it and a trailing carriage return are ignored,
// blank lines skipped, a repeated token keeps its first line.
Result<TokenList> loadTokenList(const std::filesystem::path& file);

}  // namespace varnwick::relay_server
