// A throwaway certificate authority for tests: real TLS on loopback, trusted by the client
// only through SSL_CERT_FILE.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnwick::testing {

struct IssuedCertificate {
  std::filesystem::path certificateFile;  // PEM, the leaf followed by nothing else
  std::filesystem::path keyFile;          // PEM, unencrypted
  std::string certificatePem;
  std::string keyPem;
};

class TestPki {
 public:
  // Creates a fresh CA in its own temporary folder, removed again with the object.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA certificate as a PEM file, for SSL_CERT_FILE.
  const std::filesystem::path& caFile() const { return caFile_; }
  const std::filesystem::path& folder() const { return folder_; }

  // A server certificate for the given DNS names and IP addresses.
  IssuedCertificate issue(const std::vector<std::string>& dnsNames = {"localhost"},
                          const std::vector<std::string>& ipAddresses = {"127.0.0.1", "::1"});

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::filesystem::path folder_;
  std::filesystem::path caFile_;
  int issued_ = 0;
};

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace varnwick::testing
