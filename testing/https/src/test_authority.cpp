#include "velmora/testing/test_authority.hpp"

#include <fstream>
#include <memory>
#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmora::testing {
namespace {

constexpr long certificate_lifetime_seconds = 30L * 24 * 60 * 60;
constexpr long clock_skew_allowance_seconds = 60L * 60;
constexpr std::string_view ca_file_name = "test-ca.pem";

// Owns an OpenSSL object and frees it with `release`.
template <auto release>
struct Releaser {
  template <typename Handle>
  void operator()(Handle* handle) const {
    release(handle);
  }
};

using Key = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Releaser<X509_free>>;
using Bio = std::unique_ptr<BIO, Releaser<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Releaser<X509_EXTENSION_free>>;
using Bignum = std::unique_ptr<BIGNUM, Releaser<BN_free>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string{};
}

std::string certificate_pem(X509* certificate) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return bio_text(bio.get());
}

Certificate read_certificate(const std::string& pem) {
  const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key read_key(const std::string& pem) {
  const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool is_ip_address(const std::string& name) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
  ASN1_OCTET_STRING_free(address);
  return address != nullptr;
}

bool add_extension(X509* certificate, X509V3_CTX& context, int nid, const std::string& value) {
  const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// A certificate for `key` named `common_name`, signed by `issuer` (self-signed when null).
Certificate make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                             const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  X509* raw = certificate.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7F;
  const Bignum serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* name = X509_get_subject_name(raw);
  const bool filled =
      X509_set_version(raw, 2) == 1 && serial_number && BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(raw)) &&
      X509_gmtime_adj(X509_getm_notBefore(raw), -clock_skew_allowance_seconds) &&
      X509_gmtime_adj(X509_getm_notAfter(raw), certificate_lifetime_seconds) && X509_set_pubkey(raw, key) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(raw, issuer ? X509_get_subject_name(issuer) : name) == 1;
  if (!filled) return nullptr;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : raw, raw, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    if (!add_extension(raw, context, nid, value)) return nullptr;
  }
  if (X509_sign(raw, issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
  return certificate;
}

}  // namespace

TestAuthority::TestAuthority(std::filesystem::path ca_file, std::string certificate_pem, std::string key_pem)
    : ca_file_(std::move(ca_file)), certificate_pem_(std::move(certificate_pem)), key_pem_(std::move(key_pem)) {}

std::expected<TestAuthority, std::string> TestAuthority::create(const std::filesystem::path& folder) {
  const Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("Cannot make the test CA key.");
  const Certificate certificate =
      make_certificate(key.get(), "Velmora Test CA", nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!certificate) return std::unexpected("Cannot make the test CA certificate.");
  const std::string pem = certificate_pem(certificate.get());
  const std::filesystem::path ca_file = folder / ca_file_name;
  std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
  out << pem;
  out.close();
  if (pem.empty() || !out) return std::unexpected("Cannot write the test CA file.");
  return TestAuthority(ca_file, pem, key_pem(key.get()));
}

std::expected<ServerIdentity, std::string> TestAuthority::issue(const std::vector<std::string>& names) const {
  const Certificate authority = read_certificate(certificate_pem_);
  const Key authority_key = read_key(key_pem_);
  const Key key(EVP_EC_gen("P-256"));
  if (!authority || !authority_key || !key) return std::unexpected("Cannot make the server key.");
  std::string alternative_names;
  for (const std::string& name : names) {
    if (!alternative_names.empty()) alternative_names += ',';
    alternative_names += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!alternative_names.empty()) extensions.emplace_back(NID_subject_alt_name, alternative_names);
  const std::string common_name = names.empty() ? "Velmora Test Server" : names.front();
  const Certificate certificate = make_certificate(key.get(), common_name, authority.get(), authority_key.get(), extensions);
  if (!certificate) return std::unexpected("Cannot make the server certificate.");
  return ServerIdentity{certificate_pem(certificate.get()), key_pem(key.get())};
}

}  // namespace velmora::testing
