// A certificate authority made at test time, for tests and stand-in services that speak HTTPS
// on loopback: its CA certificate is written to a file that clients are told to trust, and it
// issues server certificates for the names the stand-ins answer to.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

// A server certificate (PEM) with its private key (PEM).
struct ServerIdentity {
  std::string certificate_pem{};
  std::string private_key_pem{};
};

class TestAuthority {
 public:
  // Makes a new CA key and certificate and writes the certificate to `folder`/test-ca.pem.
  static std::expected<TestAuthority, std::string> create(const std::filesystem::path& folder);

  // The PEM file holding the CA certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A certificate signed by this authority for the given names: IP addresses ("127.0.0.1")
  // and DNS names, wildcards included ("*.localhost").
  std::expected<ServerIdentity, std::string> issue(const std::vector<std::string>& names) const;

 private:
  TestAuthority(std::filesystem::path ca_file, std::string certificate_pem, std::string key_pem);

  std::filesystem::path ca_file_;
  std::string certificate_pem_;
  std::string key_pem_;
};

}  // namespace velmora::testing
