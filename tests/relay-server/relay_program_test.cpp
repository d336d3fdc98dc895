// varnwick-relay as a program: TLS from certificate files, its command line, its log lines
// (never a token) and its clean end on SIGTERM.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "tests/relay-server/relay_fixture.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {
namespace {

using Kind = Incoming::Kind;
// The token is 18 characters long, above the minimum of 16 that the ShortToken cases state. The
// tests search the relay's output for this exact text, so it must not be a word the relay could
// print for another reason.
const std::string secretToken = "alpha-secret-token";

// The files one test hands to the relay. Member order matters: pki comes first because the
// initializers below it issue the certificate and build their paths from its folder. Every test
// makes its own Files, so a case may rewrite a file without touching another test.
struct Files {
  TestPki pki;
  IssuedCertificate certificate = pki.issue();
  std::filesystem::path tokens = pki.folder() / "tokens.txt";
  std::filesystem::path noTokens = pki.folder() / "empty.txt";
  std::filesystem::path shortToken = pki.folder() / "short.txt";

  // Each stream is a temporary that is closed at the end of its own statement, so the contents are
  // on disk before the relay process is started.
  Files() {
    std::ofstream(shortToken) << secretToken << "\n\nalpha-short\n";
    // Spaces around the token, a CRLF ending and an empty line are all to be tolerated. The check
    // cases expect exactly "2 tokens" from this file, and the TLS test signs in with the unpadded
    // first token.
    std::ofstream(tokens) << "  " << secretToken << "  \r\n\nbeta-team-token-0001\n";
    // This file is not zero bytes long but holds only blank lines, so it must be refused for
    // having no token rather than for having no content.
    std::ofstream(noTokens) << "\n   \n";
  }
};

// Splits at each newline, and a final newline adds no extra element: "a\n" gives one line, "a\n\n"
// gives two and an empty text gives none. The checks for exactly one line of output rest on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Returns the event names of a log in order and checks the form of each line on the way. A line
// that does not fit fails the test but is skipped, so the caller can still compare the remaining
// names.
std::vector<std::string> events(const std::string& log) {
  std::vector<std::string> result;
  // The pattern wants a UTC time with milliseconds, the event name as group 1, then any number of
  // key=value pairs. A value is either bare, with no space or quote in it, or quoted with
  // backslash escapes, so model="Pixel \"7\"" is one value. A bare value may not be empty.
  const std::regex event(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z event=([a-z-]+)( [A-Za-z]+=("([^"\\]|\\.)*"|[^ "]+))*$)");
  for (const auto& line : lines(log)) {
    std::smatch match;
    if (std::regex_match(line, match, event)) {
      result.push_back(match[1]);
    } else {
      ADD_FAILURE() << "not a log line: " << line;
    }
  }
  return result;
}

TEST(RelayProgram, ServesOverTlsLogsNoTokenAndStopsCleanlyOnSigterm) {
  Files files;
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The real port is
  // known only from the relay-started line, which the test waits for next.
  ProgramProcess relay(VARNWICK_RELAY_PROGRAM,
                       {"--listen", "127.0.0.1:0", "--cert", files.certificate.certificateFile.string(),
                        "--key", files.certificate.keyFile.string(), "--tokens", files.tokens.string(),
                        "--ports", "41000-41001", "--threads", "2"});
  // The match keeps iterators into log, not copies. That is why log lives outside the lambda and
  // is not assigned again until the port has been taken from listening[1].
  std::smatch listening;
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = relay.standardError();
    return std::regex_search(log, listening,
                             std::regex(R"(event=relay-started listen=127\.0\.0\.1:(\d+) transport=tls)"));
  })) << log;
  const RelayAddress address{static_cast<std::uint16_t>(std::stoi(listening[1])), files.pki.caFile()};

  boost::asio::io_context io;
  // Opens one peer and checks the HTTP status of its upgrade. The check does not stop the test,
  // and the peer is returned whatever the status, because the caller decides whether the
  // connection is to stay open.
  const auto connect = [&](const std::string& target, unsigned status) {
    auto peer = std::make_unique<RelayPeer>(io, address);
    EXPECT_EQ(peer->open(target), status) << target;
    return peer;
  };
  // The returned peer is dropped at once. This attempt exists for the log: it must produce the
  // upgrade-refused event ahead of agent-online, without the wrong token appearing anywhere.
  connect(agentTarget("wrong-secret", "serial-a"), 401);
  auto agent = connect(agentTarget(secretToken, "serial-a"), 101);
  // The model contains quotes on purpose. The decoded value is Pixel "7", and the log must escape
  // it again, or the line would not fit the pattern in events.
  agent->sendText(R"({"deviceId":"serial-a","model":"Pixel \"7\"","type":"register"})");
  const auto ack = agent->receive();
  ASSERT_TRUE(ack.has_value());
  // 41000 is the first port of the range 41000-41001 given on the command line, and the client
  // asks for that port next.
  EXPECT_EQ(ack->data, R"({"remotePort":41000,"type":"register-ack"})");
  auto client = connect(clientTarget(secretToken, 41000), 101);
  // The client's arrival makes the relay tell the agent about a tunnel. The connId in that message
  // is what the device side must present to be joined to this client, so the order agent, client,
  // device cannot be changed.
  const std::string connId = RelayFixture::nextTunnelOpen(*agent);
  auto device = connect(deviceTarget(secretToken, "serial-a", connId), 101);
  client->sendBinary("host:devices");
  const auto carried = device->receive();
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->data, "host:devices");

  // The result is a raw wait status, so it has to be read with the W macros. A relay killed by the
  // signal instead of handling it would fail WIFEXITED.
  const int status = relay.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // All three connections are still open when the relay stops. Each must see a plain end of its
  // connection, with no WebSocket close frame before it.
  for (RelayPeer* peer : {agent.get(), client.get(), device.get()}) {
    const auto end = peer->receive();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, Kind::ended);
    EXPECT_FALSE(end->closeFrame);
  }

  // Read again after the process has ended, so that the lines written while stopping are searched
  // too. The earlier copy reaches no further than startup.
  log = relay.standardError();
  EXPECT_EQ(log.find(secretToken), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find(connId), std::string::npos) << "a whole connId is logged";
  const auto seen = events(log);
  // Only the first six events have a fixed order here. The min keeps the range inside the vector
  // when the relay logged fewer, and the comparison then fails with the log printed. What lies
  // between relay-stopping and the last event is left open.
  const std::vector<std::string> firsts(
      seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(seen.size(), 6)));
  EXPECT_EQ(firsts, (std::vector<std::string>{"relay-started", "upgrade-refused", "agent-online",
                                              "tunnel-requested", "tunnel-joined", "relay-stopping"}))
      << log;
  // This has to be an ASSERT, since calling back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "relay-stopped");
  EXPECT_NE(log.find("event=upgrade-refused peer=127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("status=401 reason=\"token not accepted\""), std::string::npos) << log;
  // The log names the token by number, #1, instead of by its text. The token used here stands
  // first in the tokens file.
  EXPECT_NE(log.find("token=#1 deviceId=serial-a model=\"Pixel \\\"7\\\"\" port=41000"), std::string::npos)
      << log;
  // "host:devices" is 12 bytes long and the device sent nothing back, hence 12 and 0.
  EXPECT_NE(log.find("bytesToDevice=12 bytesToClient=0"), std::string::npos) << log;
}

// One wrong start and the answer expected of it. The arguments are built by a function because
// file paths and the busy port exist only once the test body runs. In the cases below, status 2
// goes with a command line that is wrong in itself, and status 1 with a file or port that could
// not be used.
struct CommandLineCase {
  const char* name;
  std::function<std::vector<std::string>(const Files&, std::uint16_t busyPort)> arguments;
  int status;
  std::string message;
  std::string detail = "";  // further on in the same line
};

// GoogleTest finds this by argument-dependent lookup. Without it a failure would print the raw
// bytes of the struct.
void PrintTo(const CommandLineCase& value, std::ostream* out) { *out << value.name; }

class RelayCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(RelayCommandLineTest, ExitsWithOneClearLine) {
  Files files;
  boost::asio::io_context io;
  // The acceptor listens on a port chosen by the system and stays open until the test ends, so a
  // relay told to use that port must fail to listen. Cases that do not need it ignore the
  // argument.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::address_v4::loopback(), 0});
  ProgramProcess relay(VARNWICK_RELAY_PROGRAM, GetParam().arguments(files, busy.local_endpoint().port()));
  // No value means the process had not exited within ten seconds, for instance because it accepted
  // the arguments and began to serve. The status may be read only after the ASSERT below.
  const auto status = relay.waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == GetParam().status) << "status " << *status;
  const std::string error = relay.standardError();
  EXPECT_EQ(lines(error).size(), 1u) << error;
  EXPECT_TRUE(error.starts_with("varnwick-relay: " + GetParam().message)) << error;
  EXPECT_NE(error.find(GetParam().detail), std::string::npos) << error;
}

// The last argument turns each case's name into the test name, so names must be unique and contain
// no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, RelayCommandLineTest,
    ::testing::Values(
        CommandLineCase{"NoTokens", [](const Files&, auto) { return std::vector<std::string>{"--plain"}; }, 2,
                        "--tokens FILE is required"},
        CommandLineCase{"NoTransport",
                        [](const Files& f, auto) {
                          // The path converts implicitly to its native string, which is
                          // std::string on POSIX systems.
                          return std::vector<std::string>{"--tokens", f.tokens};
                        },
                        2, "either --cert FILE --key FILE or --plain is required"},
        CommandLineCase{
            "CertificateWithoutKey",
            [](const Files& f, auto) {
              return std::vector<std::string>{"--tokens", f.tokens, "--cert", f.certificate.certificateFile};
            },
            2, "--cert and --key go together"},
        CommandLineCase{"BackwardPorts",
                        [](const Files& f, auto) {
                          return std::vector<std::string>{"--tokens", f.tokens, "--plain", "--ports", "5-1"};
                        },
                        2, "--ports: expected FIRST-LAST"},
        CommandLineCase{
            "BadListen",
            [](const Files& f, auto) {
              // The value is attached with an equals sign here, while the other cases pass it as a
              // separate argument. The message must still name the option alone.
              return std::vector<std::string>{"--tokens", f.tokens, "--plain", "--listen=nowhere"};
            },
            2, "--listen: expected ADDRESS:PORT"},
        CommandLineCase{"ZeroThreads",
                        [](const Files& f, auto) {
                          return std::vector<std::string>{"--tokens", f.tokens, "--plain", "--threads", "0"};
                        },
                        2, "--threads: expected a whole number of at least 1"},
        CommandLineCase{"UnknownOption",
                        [](const Files& f, auto) {
                          return std::vector<std::string>{"--tokens", f.tokens, "--plain", "--verbose"};
                        },
                        2, "unknown option --verbose"},
        CommandLineCase{
            "MissingTokensFile",
            [](const Files&, auto) {
              return std::vector<std::string>{"--tokens", "/nonexistent/tokens.txt", "--plain"};
            },
            1, "cannot read tokens file /nonexistent/tokens.txt: No such file or directory (os error 2)"},
        CommandLineCase{"EmptyTokensFile",
                        [](const Files& f, auto) {
                          // The message goes on with a path that differs on each run, so the
                          // expected text stops before it.
                          return std::vector<std::string>{"--tokens", f.noTokens, "--plain"};
                        },
                        1, "tokens file "},
        CommandLineCase{
            "MissingCertificate",
            [](const Files& f, auto) {
              return std::vector<std::string>{
                  "--tokens", f.tokens, "--cert", "/nonexistent/cert.pem", "--key", f.certificate.keyFile};
            },
            1, "cannot read certificate file /nonexistent/cert.pem: No such file or directory (os error 2)"},
        CommandLineCase{"KeyGivenAsCertificate",
                        [](const Files& f, auto) {
                          // The file exists and can be read but holds a key. The expected text
                          // therefore begins with "certificate file", not with "cannot read" as
                          // for the missing file.
                          return std::vector<std::string>{"--tokens", f.tokens,
                                                          "--cert",   f.certificate.keyFile,
                                                          "--key",    f.certificate.keyFile};
                        },
                        1, "certificate file "},
        CommandLineCase{"PortTaken",
                        [](const Files& f, std::uint16_t busyPort) {
                          return std::vector<std::string>{"--tokens", f.tokens, "--plain", "--listen",
                                                          "127.0.0.1:" + std::to_string(busyPort)};
                        },
                        1, "cannot listen on 127.0.0.1:"},
        CommandLineCase{"AdminPortTaken",
                        [](const Files& f, std::uint16_t busyPort) {
                          // The main listener gets a free port, so only the admin address can
                          // fail. The --admin prefix tells this failure from the one in PortTaken.
                          return std::vector<std::string>{"--tokens",
                                                          f.tokens,
                                                          "--plain",
                                                          "--listen",
                                                          "127.0.0.1:0",
                                                          "--admin",
                                                          "127.0.0.1:" + std::to_string(busyPort)};
                        },
                        1, "--admin: cannot listen on 127.0.0.1:"},
        CommandLineCase{"AdminOnThePublicPort",
                        [](const Files& f, auto) {
                          // Status 2 rather than 1 shows that the two addresses are compared as
                          // arguments, and not discovered to clash when the second one is bound.
                          return std::vector<std::string>{"--tokens",    f.tokens,       "--plain",
                                                          "--listen",    "0.0.0.0:8443", "--admin",
                                                          "0.0.0.0:8443"};
                        },
                        2, "--admin must differ from --listen"},
        CommandLineCase{"BadProxyBlock",
                        [](const Files& f, auto) {
                          // The first block is valid, so the message must pick out the one bad
                          // entry instead of quoting the whole list.
                          return std::vector<std::string>{"--tokens", f.tokens, "--plain", "--proxy-from",
                                                          "10.0.0.0/8,proxy.example.org"};
                        },
                        2, "--proxy-from: not an address block: proxy.example.org"},
        CommandLineCase{"MalformedTokensLine",
                        [](const Files& f, auto) {
                          // Opening the stream truncates the blank file and gives it new contents.
                          // This is in time because the arguments are built before the process is
                          // started.
                          std::ofstream(f.noTokens)
                              << "first-token-of-the-file\nsecret-second-token rate=fast\n";
                          return std::vector<std::string>{"--tokens", f.noTokens, "--plain"};
                        },
                        1, "tokens file "},
        CommandLineCase{"ShortToken",
                        [](const Files& f, auto) {
                          return std::vector<std::string>{"--tokens", f.shortToken, "--plain"};
                        },
                        1, "tokens file ", "line 3: a token must be at least 16 characters long"}),
    [](const auto& info) { return std::string(info.param.name); });

// Like CommandLineCase, but without a port: the test itself adds --check and a --listen address to
// whatever the case returns.
struct CheckCase {
  const char* name;
  std::function<std::vector<std::string>(const Files&)> files;
  int status;
  std::string line;
  std::string detail = "";  // further on in the same line
};

void PrintTo(const CheckCase& value, std::ostream* out) { *out << value.name; }

class RelayCheckTest : public ::testing::TestWithParam<CheckCase> {};

// The service manager runs --check beside a relay that already holds the port: the check must
// read the same files a start reads, answer by its status, and never try to listen.
TEST_P(RelayCheckTest, ReadsTheFilesWithoutListening) {
  Files files;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::address_v4::loopback(), 0});
  auto arguments = GetParam().files(files);
  // The address is one that is already taken. A check that tried to listen would fail on it, so
  // the cases expecting status 0 also prove that no listening happens.
  for (const std::string& more : {std::string("--check"), std::string("--listen"),
                                  "127.0.0.1:" + std::to_string(busy.local_endpoint().port())})
    arguments.push_back(more);
  ProgramProcess relay(VARNWICK_RELAY_PROGRAM, arguments);
  const auto status = relay.waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == GetParam().status) << "status " << *status;
  // A good result is printed on standard output and a failure on standard error, so the stream to
  // read depends on the expected status.
  const std::string said = GetParam().status == 0 ? relay.standardOutput() : relay.standardError();
  EXPECT_EQ(lines(said).size(), 1u) << said;
  EXPECT_TRUE(said.starts_with("varnwick-relay: " + GetParam().line)) << said;
  EXPECT_NE(said.find(GetParam().detail), std::string::npos) << said;
  EXPECT_EQ(said.find(secretToken), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RelayCheckTest,
    ::testing::Values(CheckCase{"TlsFilesUsable",
                                [](const Files& f) {
                                  return std::vector<std::string>{"--tokens", f.tokens,
                                                                  "--cert",   f.certificate.certificateFile,
                                                                  "--key",    f.certificate.keyFile};
                                },
                                0, "2 tokens, certificate and key usable"},
                      CheckCase{"PlainTokensUsable",
                                [](const Files& f) {
                                  return std::vector<std::string>{"--tokens", f.tokens, "--plain"};
                                },
                                0, "2 tokens usable"},
                      CheckCase{"EmptyTokensFile",
                                [](const Files& f) {
                                  // The certificate and key are good here, so the failure can come
                                  // only from the tokens.
                                  return std::vector<std::string>{"--tokens", f.noTokens,
                                                                  "--cert",   f.certificate.certificateFile,
                                                                  "--key",    f.certificate.keyFile};
                                },
                                1, "tokens file "},
                      CheckCase{"KeyGivenAsCertificate",
                                [](const Files& f) {
                                  return std::vector<std::string>{"--tokens", f.tokens,
                                                                  "--cert",   f.certificate.keyFile,
                                                                  "--key",    f.certificate.keyFile};
                                },
                                1, "certificate file "},
                      CheckCase{"ShortToken",
                                [](const Files& f) {
                                  return std::vector<std::string>{"--tokens", f.shortToken, "--plain"};
                                },
                                1, "tokens file ", "line 3: a token must be at least 16 characters long"}),
    [](const auto& info) { return std::string(info.param.name); });

// --help must succeed by itself, without the otherwise required --tokens. The list is kept by
// hand: an option added to the program is checked here only once it is added to the list.
TEST(RelayProgram, HelpNamesEveryOption) {
  ProgramProcess relay(VARNWICK_RELAY_PROGRAM, {"--help"});
  const auto status = relay.waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string help = relay.standardOutput();
  for (const char* option : {"--listen",
                             "--cert",
                             "--key",
                             "--plain",
                             "--tokens",
                             "--ports",
                             "--state",
                             "--threads",
                             "--max-connections",
                             "--max-per-address",
                             "--max-per-token",
                             "--max-pending-per-token",
                             "--max-message",
                             "--handshake-timeout",
                             "--tunnel-timeout",
                             "--agent-idle",
                             "--admin",
                             "--proxy-from",
                             "--check",
                             "--help",
                             "--handshake-share",
                             "--ipv6-prefix",
                             "--max-wrong-tokens",
                             "--wrong-token-lock"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace varnwick::testing
