// The access tokens the relay accepts, each with an optional name and limits. Tokens are kept
// only as SHA-256 digests and compared in constant time; logs name a token by its name, or by
// its line in the tokens file when it has none, never by its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_text.hpp"

namespace varnwick::relay_server {

// The line of the tokens file that held a token when the relay first accepted it: a name for
// it that is safe to log, and the key of its devices and counts.
using TokenId = std::size_t;

// What a line of the tokens file says besides the token. Unset limits do not limit.
struct TokenSettings {
  std::string name;                       // empty: the token is shown as "#" and its id
  std::optional<std::size_t> maxDevices;  // agent connections open at a time
  std::optional<std::size_t> maxTunnels;  // tunnels open or waiting at a time
  std::uint64_t bytesPerSecond = 0;       // each direction, over all tunnels; 0: no cap

  bool operator==(const TokenSettings&) const = default;
};

// The name that logs, metrics and the status show for a token.
std::string displayName(TokenId id, const TokenSettings& settings);

// "50MB/s" -> 50000000: a whole number with B, KB, MB or GB (powers of 1000) per second.
std::optional<std::uint64_t> parseRate(std::string_view text);

// Safe to use from any thread; a reload replaces the whole set at once.
class TokenList {
 public:
  // Each token with the line number it came from.
  struct Line {
    TokenId id;
    std::string token;
    TokenSettings settings = {};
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

  // The settings of every accepted token, by id.
  std::vector<std::pair<TokenId, TokenSettings>> settings() const;
  // The SHA-256 digest of every accepted token, by id: what the port of a device is derived
  // from, so that every relay with the same token agrees on it. Never to be logged or saved.
  std::vector<std::pair<TokenId, std::array<unsigned char, 32>>> digests() const;

 private:
  struct Entry {
    std::array<unsigned char, 32> digest;
    TokenId id;
    TokenSettings settings;
  };
  using Entries = std::vector<Entry>;
  std::shared_ptr<const Entries> snapshot() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Entries> entries_;
  TokenId highestId_ = 0;
};

// The shortest token a tokens file may hold, in characters.
inline constexpr std::size_t minimumTokenCharacters = 16;

// One token per line, optionally followed by fields separated by spaces or tabs:
//   TOKEN name=lab-berlin max-devices=20 max-tunnels=200 rate=50MB/s
// Spaces and tabs around them and a trailing carriage return are ignored, blank lines skipped,
// a repeated token keeps its first line. A line that cannot be read fails the whole file with
// its line number; the error never quotes a token.
Result<TokenList> loadTokenList(const std::filesystem::path& file);

// One non-blank line of the file; `number` only for the error text.
Result<TokenList::Line> parseTokenLine(std::string_view text, std::size_t number);

}  // namespace varnwick::relay_server
