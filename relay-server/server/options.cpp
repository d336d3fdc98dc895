/*
 * Turns the argument list into a RelayOptions. A table maps each option that takes a value to a
 * setter, which parses the text and writes straight into the options being built. The loop splits
 * each argument into name and value, handles the flags itself and hands the rest to the table.
 * Rules that involve several options are checked after the loop, so the order of arguments does
 * not matter to them. The first error ends parsing and is returned as text.
 */
#include "relay-server/server/options.hpp"

#include <charconv>
#include <map>
#include <thread>

namespace varnwick::relay_server {

namespace asio = boost::asio;

namespace {

// The whole text must be the number: "12x" stops at the x and fails, and so do an empty text, a
// sign, a leading space and a value too large for the type. Both bounds are inclusive.
std::optional<unsigned long> parseNumber(std::string_view text, unsigned long least, unsigned long most) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < least || value > most)
    return std::nullopt;
  return value;
}

// Splits at the last colon, since an IPv6 address has colons of its own: "[::]:443" gives "[::]"
// and "443". Host names are refused, because make_address takes only numeric addresses.
std::optional<asio::ip::tcp::endpoint> parseListen(std::string_view text) {
  // ADDRESS:PORT, with an IPv6 address in brackets: 0.0.0.0:8443, [::]:443.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // The size is tested first because front() and back() need a character, and the host is empty
  // for text such as ":8443".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Port 0 is accepted; the system then picks a free port at bind.
  const auto port = parseNumber(text.substr(colon + 1), 0, 65535);
  boost::system::error_code error;
  // The overload with an error code reports a bad address instead of throwing, so it ends as an
  // empty result like a bad port.
  const auto address = asio::ip::make_address(std::string(host), error);
  if (!port || error) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(*port));
}

// Splits at the first dash, so "1-2-3" fails on its second half, "2-3". Equal ends are accepted
// and make a range of one port; port 0 is not.
std::optional<PortRange> parsePorts(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parseNumber(text.substr(0, dash), 1, 65535);
  const auto last = parseNumber(text.substr(dash + 1), 1, 65535);
  if (!first || !last || *first > *last) return std::nullopt;
  return PortRange{static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last)};
}

// Gives the setters' errors one shape, such as "--threads: expected a whole number of at least 1".
ErrorText expected(const std::string& option, const char* what) {
  return ErrorText{option + ": expected " + what};
}

}  // namespace

// The defaults in this text are written out by hand, so a default changed in the code or in the
// config structs must be changed here as well.
std::string relayUsage() {
  return R"(Usage: varnwick-relay --tokens FILE (--cert FILE --key FILE | --plain) [options]

The Varnwick relay: shared devices register over WebSocket in the role agent and get a remote
port; a client that names that port and the same token (role adb-client) is joined to a new
connection of the device (role adb-agent), and binary messages pass between the two unchanged.

  --listen ADDRESS:PORT      where to listen (default 0.0.0.0:8443; IPv6 as [::]:8443)
  --cert FILE                PEM certificate chain, leaf first (TLS; with --key)
  --key FILE                 PEM private key of that certificate
  --plain                    plain WebSocket, for running behind a TLS-terminating proxy
  --tokens FILE              accepted access tokens, one per line, each optionally followed by
                             name=NAME max-devices=N max-tunnels=N rate=50MB/s (see README)
  --admin ADDRESS:PORT       serve GET /metrics (Prometheus) and GET /status (JSON) there, plain
                             HTTP; keep it on loopback or an internal address (default: off)
  --admin-max-connections N  admin connections open at once (default 32); more wait in the
                             kernel's queue; each request must arrive, and each answer be
                             taken, within 5 s
  --ports FIRST-LAST         remote ports handed to devices (default 10000-59999); each token
                             has them all, and every relay of a farm needs the same range
  --state DIR                remember the devices' ports there across restarts (default: off)
  --threads N                worker threads (default: the number of processors)
  --max-connections N        open connections in all (default 4096)
  --max-per-address N        open connections per client address, 0 for no limit (default 64)
  --handshake-share PERCENT  of --max-connections, what connections still in their handshake
                             (TLS, upgrade, token) may hold, at least 64 (default 50); when it
                             is full, a newcomer takes the place of the oldest of them
  --ipv6-prefix BITS         IPv6 clients are counted per block of this size, for every
                             per-address limit (default 64; 128 counts each address)
  --proxy-from BLOCKS        peers (ADDRESS/BITS,...) that open every connection with a PROXY
                             header (v1 or v2) naming the client; their connections without one,
                             and anyone else's with one, are refused
  --max-per-token N          open connections per token (default 256)
  --max-pending-per-token N  tunnels of one token waiting for their device (default 32)
  --max-message BYTES        largest binary message a tunnel carries (default 1048576)
  --max-wrong-tokens N       an address (IPv6: block) that sends N tokens that are not accepted
                             within --wrong-token-lock is refused (429) for that long after the
                             last; 0 never locks (default 30)
  --wrong-token-lock S       seconds of that window and of the lock (default 60)
  --handshake-timeout S      seconds from connecting to the upgrade and to an agent's register (default 10)
  --tunnel-timeout S         seconds a client waits for its device to answer (default 15)
  --agent-idle S             an agent silent for half of this is pinged, for all of it dropped (default 30)
  --drain-timeout S          after SIGUSR1, how long tunnels may go on before the relay stops (default 60)
  --check                    read the tokens file and the certificate and key, then exit without
                             listening: status 0 when a start or a reload would take them
  --help                     this text

Log lines go to standard error, one event per line (logfmt). A plain GET /healthz answers 200
while the relay takes new connections and 503 while it drains.

Signals: SIGTERM or SIGINT stops the relay: it stops accepting, drops every connection and
exits with status 0. SIGUSR1 drains it: new agents and tunnels are refused (503), agent
connections are ended so that their devices register elsewhere, and the relay exits once the
open tunnels have ended or --drain-timeout has passed. SIGHUP reloads the tokens file and the
certificate and key: new connections use them, connections of a removed token are ended, and a
file that cannot be used leaves the old set in place (event=reload-failed).
)";
}

// Starts from the defaults and overwrites them as arguments come, so an option given twice keeps
// its last value. Files are only named here, not opened.
Result<RelayOptions> parseRelayOptions(const std::vector<std::string>& arguments) {
  RelayOptions options;
  options.config.listen = {asio::ip::address_v4::any(), 8443};
  // hardware_concurrency() may return 0 when the number is unknown; the relay then gets one
  // thread.
  options.config.threads = std::max(1u, std::thread::hardware_concurrency());
  auto& limits = options.config.limits;

  using Setter = std::function<std::optional<ErrorText>(const std::string& option, const std::string& value)>;
  // Builds a setter for a plain number. The returned function keeps a reference to its target, so
  // the target must outlive the table, as the local options do.
  const auto count = [](std::size_t& target, unsigned long least) -> Setter {
    return [&target, least](const std::string& option, const std::string& value) -> std::optional<ErrorText> {
      // The upper bound of a billion holds for every option set through this helper; a larger
      // number is refused, not clamped.
      const auto number = parseNumber(value, least, 1'000'000'000);
      if (!number) return expected(option, least == 0 ? "a whole number" : "a whole number of at least 1");
      target = *number;
      return std::nullopt;
    };
  };
  // Takes whole seconds but stores milliseconds: "10" becomes 10,000 ms through the chrono
  // conversion. Zero is refused, so none of these times can be switched off from the command line.
  const auto seconds = [](std::chrono::milliseconds& target) -> Setter {
    return [&target](const std::string& option, const std::string& value) -> std::optional<ErrorText> {
      const auto number = parseNumber(value, 1, 86'400);
      if (!number) return expected(option, "a number of seconds from 1 to 86400");
      target = std::chrono::seconds(*number);
      return std::nullopt;
    };
  };
  // Takes any text and never fails. An empty value leaves an empty path, which the checks after
  // the loop treat as an option not given.
  const auto path = [](std::filesystem::path& target) -> Setter {
    return [&target](const std::string&, const std::string& value) -> std::optional<ErrorText> {
      target = value;
      return std::nullopt;
    };
  };

  // Only options that need a value belong here; the loop handles --help, --plain and --check
  // before it looks in this table. The setters refer to the locals above, so the table must not
  // outlive this call.
  const std::map<std::string, Setter> withValue{
      {"--listen",
       [&](const std::string& option, const std::string& value) -> std::optional<ErrorText> {
         const auto endpoint = parseListen(value);
         if (!endpoint) return expected(option, "ADDRESS:PORT, such as 0.0.0.0:8443 or [::]:8443");
         options.config.listen = *endpoint;
         return std::nullopt;
       }},
      {"--ports",
       [&](const std::string& option, const std::string& value) -> std::optional<ErrorText> {
         const auto ports = parsePorts(value);
         if (!ports) return expected(option, "FIRST-LAST with 1 <= FIRST <= LAST <= 65535");
         options.config.ports = *ports;
         return std::nullopt;
       }},
      {"--admin",
       [&](const std::string& option, const std::string& value) -> std::optional<ErrorText> {
         const auto endpoint = parseListen(value);
         if (!endpoint) return expected(option, "ADDRESS:PORT, such as 127.0.0.1:9100");
         // Setting this optional is what turns the admin listener on; without the option it stays
         // empty.
         options.config.admin = *endpoint;
         return std::nullopt;
       }},
      {"--proxy-from",
       [&](const std::string& option, const std::string& value) -> std::optional<ErrorText> {
         auto blocks = AddressBlocks::parse(value);
         // The parser's own reason is kept in the message, because a list of several blocks can
         // fail in more than one way.
         if (!blocks)
           return ErrorText{option + ": " + blocks.error().text +
                            " (expected ADDRESS/BITS,..., such as 10.0.0.0/8,127.0.0.1/32)"};
         options.config.proxyFrom = std::move(*blocks);
         return std::nullopt;
       }},
      {"--state", path(options.config.stateDirectory)},
      {"--cert", path(options.certificate)},
      {"--key", path(options.key)},
      {"--tokens", path(options.tokens)},
      {"--threads", count(options.config.threads, 1)},
      {"--max-connections", count(limits.connections.total, 1)},
      {"--max-per-address", count(limits.connections.perAddress, 0)},
      {"--max-per-token", count(limits.connections.perToken, 1)},
      {"--ipv6-prefix",
       [&](const std::string& option, const std::string& value) -> std::optional<ErrorText> {
         const auto bits = parseNumber(value, 1, 128);
         if (!bits) return expected(option, "a prefix length from 1 to 128");
         limits.connections.ipv6PrefixBits = static_cast<unsigned>(*bits);
         return std::nullopt;
       }},
      {"--max-wrong-tokens", count(limits.guesses.maxFailures, 0)},
      {"--admin-max-connections", count(options.config.adminLimits.maxConnections, 1)},
      {"--handshake-share",
       [&](const std::string& option, const std::string& value) -> std::optional<ErrorText> {
         const auto percent = parseNumber(value, 1, 100);
         if (!percent) return expected(option, "a percentage from 1 to 100");
         limits.connections.handshakePercent = *percent;
         return std::nullopt;
       }},
      {"--wrong-token-lock", seconds(limits.guesses.lockFor)},
      {"--max-pending-per-token", count(limits.maxPendingPerToken, 1)},
      {"--max-message", count(limits.maxMessageBytes, 1)},
      {"--handshake-timeout", seconds(limits.handshakeTimeout)},
      {"--tunnel-timeout", seconds(limits.tunnelTimeout)},
      {"--agent-idle", seconds(limits.agentIdleTimeout)},
      {"--drain-timeout", seconds(options.drainTimeout)},
  };

  // The index also moves inside the loop when an option takes the next argument as its value.
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    std::string option = arguments[index];
    std::optional<std::string> value;
    // Only the first '=' splits, so "--tokens=a=b" has the value "a=b". Arguments that do not
    // start with "--" are left whole.
    if (const auto equals = option.find('='); option.starts_with("--") && equals != std::string::npos) {
      // The value is copied out before the resize below cuts it off.
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    // Returns at once, so help works without the options required below, and later arguments are
    // not looked at. An error in an earlier argument still comes first.
    if (option == "--help" || option == "-h") {
      options.help = true;
      return options;
    }
    // With a value attached, as in "--plain=yes", the flag falls through to the table, which does
    // not hold it, and is refused as unknown. --check behaves the same way.
    if (option == "--plain" && !value) {
      options.plain = true;
      continue;
    }
    if (option == "--check" && !value) {
      options.check = true;
      continue;
    }
    const auto setter = withValue.find(option);
    if (setter == withValue.end()) return ErrorText{"unknown option " + option + " (see --help)"};
    // An attached value counts even when empty: "--state=" sets an empty path instead of taking
    // the next argument.
    if (!value) {
      if (index + 1 >= arguments.size()) return ErrorText{option + ": a value is missing"};
      // The next argument is taken whatever it looks like, so in "--cert --key" the text "--key"
      // becomes the certificate's path.
      value = arguments[++index];
    }
    if (auto error = setter->second(option, *value)) return *error;
  }

  if (options.tokens.empty()) return ErrorText{"--tokens FILE is required"};
  // Port 0 is exempt because the system gives each listener a port of its own, so equal settings
  // do not mean the same address in the end.
  if (options.config.admin && options.config.admin->port() != 0 &&
      *options.config.admin == options.config.listen)
    return ErrorText{"--admin must differ from --listen: metrics are never served on the public port"};
  // True when either file is given, so that half a pair is caught below: --cert alone passes the
  // --plain check and then fails for want of a key.
  const bool tls = !options.certificate.empty() || !options.key.empty();
  if (tls && options.plain) return ErrorText{"--plain cannot be combined with --cert/--key"};
  if (tls && (options.certificate.empty() || options.key.empty()))
    return ErrorText{"--cert and --key go together"};
  // Plain WebSocket has to be asked for; leaving out the certificate does not select it.
  if (!tls && !options.plain) return ErrorText{"either --cert FILE --key FILE or --plain is required"};
  return options;
}

}  // namespace varnwick::relay_server
