/*
 * Builds a small certificate hierarchy with OpenSSL for tests: the constructor makes a self-signed
 * CA in a fresh temporary folder, and each later call to issue() makes a new key and a certificate
 * signed by that CA. Both go through the same steps: generate a key, fill in a certificate, set
 * its issuer, add extensions, sign, then write PEM files into the folder. The CA key stays in
 * memory, while the files live until the TestPki is destroyed. ScopedEnvironment is independent of
 * this and swaps one environment variable for its lifetime.
 */
#include "tests/support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace varnwick::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// The value is OpenSSL's configuration text, resolved against the context: "hash" is computed from
// the key of `cert`, and "keyid" is copied from the subject key identifier of `issuer`. The public
// key must therefore be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so the original still has to be freed here.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// The result has no issuer, extensions or signature yet; the caller adds them, signing last.
CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
  CertPtr cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  check(out.good(), "writing a PEM file");
}

}  // namespace

// Kept out of the header so that its users need no OpenSSL headers.
struct TestPki::Keys {
  KeyPtr caKey{nullptr, &EVP_PKEY_free};
  CertPtr caCert{nullptr, &X509_free};
};

TestPki::TestPki() : keys_(std::make_unique<Keys>()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnwick-pki-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only afterwards.
  check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  folder_ = pattern;

  keys_->caKey = newKey();
  keys_->caCert = newCertificate(keys_->caKey.get(), "Varnwick Test CA", 1);
  X509* ca = keys_->caCert.get();
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() depends on this identifier: "keyid" on a server certificate is taken from it.
  addExtension(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, keys_->caKey.get(), EVP_sha256()) > 0, "signing the CA");
  caFile_ = folder_ / "ca.pem";
  writeFile(caFile_, pemOf(ca));
}

TestPki::~TestPki() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

IssuedCertificate TestPki::issue(const std::vector<std::string>& dnsNames,
                                 const std::vector<std::string>& ipAddresses) {
  // Counted first, so the first certificate gets serial 101 and the files server-1.pem and
  // server-1.key; serials stay distinct from each other and from the CA's 1.
  ++issued_;
  KeyPtr key = newKey();
  // Without DNS names the first address becomes the common name, so the two lists must not both be
  // empty.
  const std::string commonName = dnsNames.empty() ? ipAddresses.front() : dnsNames.front();
  CertPtr cert = newCertificate(key.get(), commonName, 100 + issued_);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->caCert.get()));
  std::string altNames;
  for (const auto& name : dnsNames) altNames += (altNames.empty() ? "" : ",") + ("DNS:" + name);
  for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "" : ",") + ("IP:" + ip);
  addExtension(cert.get(), keys_->caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), keys_->caCert.get(), NID_authority_key_identifier, "keyid");
  if (!altNames.empty()) addExtension(cert.get(), keys_->caCert.get(), NID_subject_alt_name, altNames);
  // The signature covers the issuer and extensions, so nothing may change after it.
  check(X509_sign(cert.get(), keys_->caKey.get(), EVP_sha256()) > 0, "signing a certificate");

  IssuedCertificate issued;
  issued.certificatePem = pemOf(cert.get());
  issued.keyPem = pemOf(key.get());
  issued.certificateFile = folder_ / ("server-" + std::to_string(issued_) + ".pem");
  issued.keyFile = folder_ / ("server-" + std::to_string(issued_) + ".key");
  writeFile(issued.certificateFile, issued.certificatePem);
  writeFile(issued.keyFile, issued.keyPem);
  return issued;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the change below, which may invalidate the pointer; `previous_` stays empty if
  // the variable was unset, which differs from set but empty.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace varnwick::testing
