// The access tokens the relay accepts. Tokens are kept only as SHA-256 digests and compared
// in constant time; logs name a token by its line in the tokens file, never by its text.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/error_text.hpp"

namespace varnwick::relay_server {

// The line of the tokens file that holds a token: a name for it that is safe to log.
using TokenId = std::size_t;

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

  // The token's id, or nothing when it is not accepted. Takes the same time whichever token
  // matches and how much of it does.
  std::optional<TokenId> find(std::string_view candidate) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::array<unsigned char, 32> digest;
    TokenId id;
  };
  std::vector<Entry> entries_;
};

// One token per line; spaces and tabs around it and a trailing carriage return are ignored,
// blank lines skipped, a repeated token keeps its first line.
Result<TokenList> loadTokenList(const std::filesystem::path& file);

}  // namespace varnwick::relay_server
