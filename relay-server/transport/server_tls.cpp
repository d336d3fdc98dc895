#include "relay-server/transport/server_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

namespace varnwick::relay_server {

namespace asio = boost::asio;

namespace {

std::optional<ErrorText> unreadable(const char* what, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (in) return std::nullopt;
  const int code = errno;
  return ErrorText{std::string("cannot read ") + what + " file " + file.string() + ": " +
                   std::strerror(code) + " (os error " + std::to_string(code) + ")"};
}

std::string opensslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> loadServerTls(const std::filesystem::path& certificate,
                                                          const std::filesystem::path& key) {
  if (auto error = unreadable("certificate", certificate)) return *error;
  if (auto error = unreadable("key", key)) return *error;

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native,
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // One ticket per connection (stateless: the relay keeps nothing for it): the program resumes
  // its next connection with it and skips the certificate, its signature and its verification.
  // A reload makes a new context whose tickets the older ones are not: those connections then
  // run the whole handshake.
  SSL_CTX_set_num_tickets(native, 1);
  // A connection's record buffers (about 34 KiB) go back to the allocator whenever they are
  // empty: between the flights of a handshake and on every idle agent, so a flood of half-open
  // handshakes holds only their state, not their buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, certificate.c_str()) != 1) {
    return ErrorText{"certificate file " + certificate.string() +
                     " is not a usable PEM certificate: " + opensslReason()};
  }
  if (SSL_CTX_use_PrivateKey_file(native, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL compares the key with the certificate as it loads it.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return ErrorText{"key file " + key.string() + " does not belong to certificate file " +
                       certificate.string()};
    }
    return ErrorText{"key file " + key.string() + " is not a usable PEM private key: " + opensslReason()};
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return ErrorText{"key file " + key.string() + " does not belong to certificate file " +
                     certificate.string()};
  }
  return context;
}

}  // namespace varnwick::relay_server
