// The packaged front-end files: the page and the logo round-trip through the Brotli table, and
// the control service sends for "/" exactly the stored page.
#include "app/packaged_files.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/build_config.hpp"
#include "app/packaged_table.hpp"
#include "control/control_state.hpp"
#include "control/http_service.hpp"
#include "control/routes.hpp"
#include "tests/support/http_client.hpp"

namespace varnwick::app {
namespace {

using boost::asio::ip::tcp;

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(VARNWICK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes with the streaming decoder, independently of the one-shot call the program uses.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
  // The three null arguments select Brotli's built-in allocator. The instance is released by hand
  // below, so no early return may be added before that call.
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  std::size_t availableIn = compressed.size();
  const std::uint8_t* nextIn = compressed.data();
  // This starting value only lets the loop run once. The whole input is offered at the first call,
  // so a request for more input means a truncated stream, which ends the loop and counts as
  // failure.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t chunk[4096];
    std::size_t availableOut = sizeof chunk;
    std::uint8_t* nextOut = chunk;
    result = BrotliDecoderDecompressStream(decoder, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    // The decoder lowers availableOut by what it wrote. With 2288 left of 4096, 1808 bytes are
    // appended.
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - availableOut);
  }
  BrotliDecoderDestroyInstance(decoder);
  // Success with input left over means extra bytes follow the stream's end, so that is refused
  // too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || availableIn != 0) return std::nullopt;
  return out;
}

const PackagedEntry* findEntry(std::string_view path) {
  for (const auto& entry : packagedTable()) {
    // Paths match exactly, and the result points at the table's own element, not at a copy.
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

std::string relayHostname() {
  const std::string host = relayHost;
  const auto colon = host.rfind(':');
  // A port counts only when at least one character follows the last colon and all of them are
  // digits: "relay.test:443" gives "relay.test", while "relay.test:" and "relay.test:abc" stay
  // whole. Without the size check the empty tail would pass as digits.
  const bool hasPort = colon != std::string::npos && colon + 1 < host.size() &&
                       host.find_first_not_of("0123456789", colon + 1) == std::string::npos;
  return hasPort ? host.substr(0, colon) : host;
}

TEST(PackagedFiles, TableHoldsExactlyThePageAndTheLogoCompressed) {
  ASSERT_EQ(packagedTable().size(), 2u);
  for (const auto& [path, type] :
       {std::pair{"/index.html", "text/html; charset=utf-8"}, std::pair{"/logo.svg", "image/svg+xml"}}) {
    const auto* entry = findEntry(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(entry->contentType, type);
    EXPECT_LT(entry->compressed.size(), entry->size) << path << " is stored compressed";
    const auto decoded = decompress(entry->compressed);
    ASSERT_TRUE(decoded) << path << " is one valid Brotli stream";
    EXPECT_EQ(decoded->size(), entry->size);
  }
}

TEST(PackagedFiles, StoredFilesAreTheSourcesWithTheRelayHostFilledIn) {
  std::string page = readSource("control/page/index.html");
  const std::string token = "__VARNWICK_RELAY_HOST__";
  int replaced = 0;
  // The search resumes where the host was inserted, which works because the host does not contain
  // the token.
  for (auto at = page.find(token); at != std::string::npos; at = page.find(token, at)) {
    page.replace(at, token.size(), relayHostname());
    ++replaced;
  }
  EXPECT_EQ(replaced, 2) << "the host shows in the top bar and in the relay aside";
  // A failed decode yields an empty optional, which never equals a string, so a damaged stream
  // fails the comparison.
  EXPECT_EQ(decompress(findEntry("/index.html")->compressed), page);
  EXPECT_EQ(decompress(findEntry("/logo.svg")->compressed), readSource("app/assets/logo.svg"));
}

TEST(PackagedFiles, LookupDecompressesKnownPathsOnly) {
  const auto logo = packagedFile("/logo.svg");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->contentType, "image/svg+xml");
  EXPECT_EQ(logo->body, readSource("app/assets/logo.svg"));
  for (const char* path :
       {"/", "", "/index.htm", "/INDEX.HTML", "index.html", "/logo.svg/", "/icons/icon.png"}) {
    EXPECT_FALSE(packagedFile(path)) << path;
  }
}

class ServedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one, so the real port has to be taken from the returned
    // endpoint before any request.
    auto opened = service_.open(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(opened) << opened.error().text;
    port_ = opened->port();
    thread_ = std::thread([this] { service_.run(); });
  }
  void TearDown() override {
    service_.stop();
    // TearDown also runs after a failed SetUp, when no thread was started. A started one must be
    // joined, as destroying a joinable std::thread terminates the process.
    if (thread_.joinable()) thread_.join();
  }

  control::ControlState state_;
  // Built from state_, which therefore has to be declared before it.
  control::ControlService service_{control::Routes(state_, &packagedFile, control::RoleActions{})};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ServedPage, GetRootSendsExactlyTheStoredPage) {
  const auto answer = testing::httpGet(port_, "/");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(decompress(findEntry("/index.html")->compressed), answer.body);
}

TEST_F(ServedPage, GetLogoSendsTheStoredImage) {
  const auto answer = testing::httpGet(port_, "/logo.svg");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.at("content-type"), "image/svg+xml");
  EXPECT_EQ(decompress(findEntry("/logo.svg")->compressed), answer.body);
}

}  // namespace
}  // namespace varnwick::app
