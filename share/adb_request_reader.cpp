#include "share/adb_request_reader.hpp"

namespace varnwick::share {

namespace {

constexpr std::size_t lengthDigits = 4;

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

AdbRequestRead withOutcome(AdbRequestRead::Outcome outcome) {
  AdbRequestRead read;
  read.outcome = outcome;
  return read;
}

}  // namespace

AdbRequestRead readAdbRequest(std::string_view bytes, std::size_t longest) {
  using Outcome = AdbRequestRead::Outcome;
  std::size_t length = 0;
  for (std::size_t i = 0; i < lengthDigits; ++i) {
    if (i == bytes.size()) return withOutcome(Outcome::incomplete);
    const int value = hexValue(bytes[i]);
    if (value < 0) return withOutcome(Outcome::malformed);
    length = length * 16 + static_cast<std::size_t>(value);
  }
  // The adb server refuses an empty request too.
  if (length == 0) return withOutcome(Outcome::malformed);
  if (length > longest) return withOutcome(Outcome::tooLong);
  const auto arrived = bytes.substr(lengthDigits, length);
  // The server reads the text as a C string: a NUL would make it see another request than ours.
  if (arrived.find('\0') != std::string_view::npos) return withOutcome(Outcome::malformed);
  if (arrived.size() < length) return withOutcome(Outcome::incomplete);
  AdbRequestRead read;
  read.outcome = Outcome::complete;
  read.text = arrived;
  read.size = lengthDigits + length;
  return read;
}

}  // namespace varnwick::share
