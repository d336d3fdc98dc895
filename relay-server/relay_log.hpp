// One structured line per event on standard error, in logfmt: time, event, then key=value
// fields. Values that come from the network are escaped, so a peer cannot forge a line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace varnwick::relay_server {

struct LogField {
  std::string_view key;
  std::string value;
};

// Writes one whole line; safe to call from any thread. Never pass a token as a value.
void logEvent(std::string_view event, std::initializer_list<LogField> fields = {});

// The value as it appears in a line: bare when it is plain, quoted and escaped otherwise.
std::string logValue(std::string_view value);

}  // namespace varnwick::relay_server
