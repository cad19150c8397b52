/*
 * Builds a throwaway P-256 certificate authority and a server certificate signed by it, and keeps
 * them as PEM files in a fresh temporary folder that the destructor deletes. The constructor does
 * the whole job in order: folder, self-signed CA, server certificate signed with the CA's key,
 * then the three files. Key, extension and file failures throw std::runtime_error. The CA's
 * private key is not written out, so nothing more can be signed once the constructor returns.
 */
#include "tls_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

namespace vk::test {

namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("test CA: key generation failed");
  return key;
}

// `issuer` supplies the context from which "keyid" takes the issuer's key identifier, so the CA
// needs its own subject key identifier before the server certificate asks for one. For the CA,
// pass the same certificate twice.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test CA: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result is unsigned and has no issuer: the caller sets the issuer and extensions, then signs.
// Version 2 means X.509 v3, as the field counts from zero. Validity starts an hour back to
// tolerate clock differences.
X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

// Writes the certificate when there is one, otherwise the private key, unencrypted.
void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("test CA: cannot write " + p.string());
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("test CA: cannot write " + p.string());
}

bool is_ip(const std::string& host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

TestCa::TestCa(const std::string& host) {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vk-test-ca-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test CA: mkdtemp failed");
  dir_ = tmpl;

  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Velmora Korrivane Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, host.c_str(), 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca, NID_subject_key_identifier, "hash");
  add_ext(cert, ca, NID_authority_key_identifier, "keyid");
  std::string san = "IP:127.0.0.1,DNS:localhost";
  if (host != "127.0.0.1" && host != "localhost") san += (is_ip(host) ? ",IP:" : ",DNS:") + host;
  add_ext(cert, ca, NID_subject_alt_name, san.c_str());
  X509_sign(cert, ca_key, EVP_sha256());

  write_pem(ca_file(), ca, nullptr);
  write_pem(server_cert_file(), cert, nullptr);
  write_pem(server_key_file(), nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
}

TestCa::~TestCa() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace vk::test
