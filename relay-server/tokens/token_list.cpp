/*
 * Reads the tokens file into a list of digests and looks candidates up in it. loadTokenList passes
 * each non-blank line to parseTokenLine and gives the results to the TokenList constructor, which
 * hashes the tokens and drops repeats. The entries sit in an immutable vector behind a shared
 * pointer: find fetches that pointer under the mutex and compares without it, while replace builds
 * a new vector and swaps the pointer. Ids start as line numbers and stay with a token across
 * replacements, so highestId_ must never go down.
 */
#include "relay-server/tokens/token_list.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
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

// Names appear bare in log lines, metric labels and JSON, so they are kept to characters that
// need no quoting anywhere; "#" is left out, so a name never looks like a line number.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

std::optional<std::uint64_t> parseWhole(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For an unsigned value from_chars takes no sign or leading space and reports overflow as an
  // error. It stops at the first other character, so "12x" is refused because end falls short of
  // the text's end.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Characters of UTF-8 text: every byte but the continuation bytes of a sequence.
std::size_t characterCount(std::string_view text) {
  // For "é", bytes 0xC3 0xA9, the second masks to 0x80 and is skipped, which leaves one character.
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
    // The last word has no separator after it; min turns npos into the end of the text, where the
    // next search ends the loop.
    const auto end = std::min(text.find_first_of(" \t\r", at), text.size());
    result.push_back(text.substr(at, end - at));
    at = end;
  }
  return result;
}

}  // namespace

std::string displayName(TokenId id, const TokenSettings& settings) {
  return settings.name.empty() ? "#" + std::to_string(id) : settings.name;
}

std::optional<std::uint64_t> parseRate(std::string_view text) {
  if (!text.ends_with("/s")) return std::nullopt;
  text.remove_suffix(2);
  const auto digits = text.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
  const auto unit = text.substr(digits);
  std::uint64_t scale = 0;
  if (unit == "B") scale = 1;
  if (unit == "KB") scale = 1000;
  if (unit == "MB") scale = 1000 * 1000;
  if (unit == "GB") scale = 1000 * 1000 * 1000;
  // For "50MB/s", digits is 2 and scale 1000000; 50 is within 1000000000000 / 1000000 = 1000000,
  // so the result is 50000000. Dividing the bound instead of multiplying the number keeps the
  // check itself from overflowing, and testing scale first avoids a division by zero. A rate of
  // zero is refused, because 0 in the settings means no cap.
  const auto number = parseWhole(text.substr(0, digits));
  // Up to 1000 GB/s: far beyond any link, and far from overflowing.
  if (scale == 0 || !number || *number == 0 || *number > 1'000'000'000'000 / scale) return std::nullopt;
  return *number * scale;
}

Result<TokenList::Line> parseTokenLine(std::string_view text, std::size_t number) {
  const auto fields = words(text);
  const std::string where = "line " + std::to_string(number) + ": ";
  if (fields.empty()) return ErrorText{where + "no token"};
  TokenList::Line line{number, std::string(fields.front())};
  // A token that contains "=" passes only when it stands alone on its line. Without this check,
  // "name=lab-berlin TOKEN" would be reported as a token that is too short, at 15 characters,
  // which points to the wrong mistake.
  if (line.token.find('=') != std::string::npos && fields.size() > 1)
    return ErrorText{where + "the token must come first"};
  // A short token is found by trying: the relay slows guessers down, it cannot stop a patient one.
  if (characterCount(line.token) < minimumTokenCharacters)
    return ErrorText{where + "a token must be at least " + std::to_string(minimumTokenCharacters) +
                     " characters long (openssl rand -hex 24 makes a good one)"};
  std::set<std::string_view> seen;
  // Only the field names this reader knows are ever quoted back: anything else on the line
  // might be part of a token.
  for (std::size_t index = 1; index < fields.size(); ++index) {
    const auto field = fields[index];
    const auto equals = field.find('=');
    if (equals == std::string_view::npos) return ErrorText{where + "expected NAME=VALUE after the token"};
    const auto key = field.substr(0, equals);
    const auto value = field.substr(equals + 1);
    const bool known = key == "name" || key == "max-devices" || key == "max-tunnels" || key == "rate";
    if (!known) return ErrorText{where + "unknown field (expected name, max-devices, max-tunnels or rate)"};
    if (!seen.insert(key).second) return ErrorText{where + std::string(key) + " given twice"};
    if (key == "name") {
      if (!validName(value)) return ErrorText{where + "name must be 1 to 64 of A-Z a-z 0-9 - _ ."};
      line.settings.name = std::string(value);
    } else if (key == "rate") {
      const auto rate = parseRate(value);
      if (!rate)
        return ErrorText{where + "rate must be a whole number of B, KB, MB or GB per second, such as 50MB/s"};
      line.settings.bytesPerSecond = *rate;
    } else {
      // Zero is accepted and differs from leaving the field out: max-tunnels=0 sets a limit that
      // admits no tunnel at all.
      const auto count = parseWhole(value);
      if (!count || *count > 1'000'000'000)
        return ErrorText{where + std::string(key) + " must be a whole number"};
      (key == "max-devices" ? line.settings.maxDevices : line.settings.maxTunnels) = *count;
    }
  }
  return line;
}

TokenList::TokenList(const std::vector<Line>& lines) {
  std::set<std::string_view> seen;
  auto entries = std::make_shared<Entries>();
  for (const auto& line : lines) {
    // The first line of a repeated token wins, settings included, so one token never has two ids
    // in the list.
    if (line.token.empty() || !seen.insert(line.token).second) continue;
    entries->push_back({digestOf(line.token), line.id, line.settings});
    highestId_ = std::max(highestId_, line.id);
  }
  entries_ = std::move(entries);
}

TokenList::TokenList(TokenList&& other) noexcept {
  // A mutex cannot be moved, so the new list gets its own. The pointer is copied, not taken, and
  // the source stays usable, since both can share entries that no one changes.
  std::lock_guard guard(other.mutex_);
  entries_ = other.entries_;
  highestId_ = other.highestId_;
}

// Copies only the pointer. A caller that keeps it can walk the entries without the lock, and a
// replace in the meantime leaves that vector as it was.
std::shared_ptr<const TokenList::Entries> TokenList::snapshot() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

std::size_t TokenList::size() const { return snapshot()->size(); }

TokenList::Change TokenList::replace(const TokenList& next) {
  // Fetched before this list's own lock is taken, so the two mutexes are never held together and
  // two lists replacing each other cannot deadlock.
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
      entries->push_back({entry.digest, found->second, entry.settings});
      continue;
    }
    // A number beyond every one handed out so far is free by construction; a line number is
    // free only when no token ever had it, so a removed token's name is never reused.
    TokenId id = entry.id > highestId_ ? entry.id : ++highestId_;
    highestId_ = std::max(highestId_, id);
    entries->push_back({entry.digest, id, entry.settings});
    ++change.added;
  }
  for (const TokenId id : current) {
    if (!staying.contains(id)) change.removed.insert(id);
  }
  entries_ = std::move(entries);
  return change;
}

std::vector<std::pair<TokenId, TokenSettings>> TokenList::settings() const {
  std::vector<std::pair<TokenId, TokenSettings>> result;
  for (const auto& entry : *snapshot()) result.emplace_back(entry.id, entry.settings);
  return result;
}

std::vector<std::pair<TokenId, std::array<unsigned char, 32>>> TokenList::digests() const {
  std::vector<std::pair<TokenId, std::array<unsigned char, 32>>> result;
  for (const auto& entry : *snapshot()) result.emplace_back(entry.id, entry.digest);
  return result;
}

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
  // This flag, not the value of found, tells whether there was a match, since the constructor
  // takes ids as given and does not reserve 0.
  bool matched = false;
  for (const auto& entry : *entries) {
    const bool same = CRYPTO_memcmp(digest.data(), entry.digest.data(), digest.size()) == 0;
    found = same ? entry.id : found;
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
  std::map<std::string, std::size_t> names;
  std::string text;
  // The number rises on blank lines too, so it matches the line an editor shows.
  for (TokenId number = 1; std::getline(in, text); ++number) {
    if (trimmed(text).empty()) continue;
    auto line = parseTokenLine(text, number);
    if (!line) return ErrorText{"tokens file " + file.string() + " " + line.error().text};
    const auto& name = line->settings.name;
    if (!name.empty()) {
      const auto [earlier, fresh] = names.emplace(name, number);
      if (!fresh)
        return ErrorText{"tokens file " + file.string() + " line " + std::to_string(number) + ": name " +
                         name + " is given on line " + std::to_string(earlier->second) + " as well"};
    }
    // The reference name points into line, so this move must come after its last use.
    lines.push_back(std::move(*line));
  }
  // getline ends the loop both at the end of the file and on a read error. Without this check, a
  // file cut short by an error would load as a shorter list that lacks the remaining tokens.
  if (in.bad()) return ErrorText{"cannot read tokens file " + file.string()};
  TokenList tokens(lines);
  // A file of nothing but blank lines gets this far; it is an error rather than a list that
  // accepts no one.
  if (tokens.size() == 0) return ErrorText{"tokens file " + file.string() + " holds no token"};
  return tokens;
}

}  // namespace varnwick::relay_server
