/*
 * Builds, once per process, a self-signed P-256 authority and two leaf certificates it signs, and
 * writes them as PEM files into a new temporary directory. Make creates the keys and certificates
 * in memory, serialises them with ToPem, frees the OpenSSL objects and then writes the files.
 * GetTestCert caches the result in a function-local static and registers RemoveFiles to delete the
 * files and the directory at exit. Failures in key generation, extensions, signing, mkdtemp or
 * file writing abort the process through Fail.
 */
#include "support/test_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace vorkel::testing {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

EVP_PKEY* NewKey() {
  // Generates an EC key on the named P-256 curve in one call.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) Fail("key generation");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both issuer and subject, so extensions that refer to either certificate can
  // be resolved; no config database is used.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Fail("certificate extension");
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
              const char* names = "DNS:localhost,IP:127.0.0.1,IP:::1") {
  X509* cert = X509_new();
  // The version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour in the past, which allows for small clock differences, until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the certificate names and signs itself, which makes it the root.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  // The root may only sign certificates and revocation lists; a leaf is marked non-CA, limited to
  // server authentication, and carries its names in subjectAltName.
  if (issuer == nullptr) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, signer, NID_subject_alt_name, names);
  }
  // A leaf is signed with the issuer's key and the root with its own key.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) Fail("signing");
  return cert;
}

std::string ToPem(X509* cert, EVP_PKEY* key) {
  // Writes into a memory BIO and copies its contents out; passing both a certificate and a key
  // would put both in one text.
  BIO* bio = BIO_new(BIO_s_mem());
  if (cert) PEM_write_bio_X509(bio, cert);
  // The key is written unencrypted, with no cipher and no passphrase.
  if (key) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) Fail("writing a certificate file");
}

TestCert Make() {
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "Vorkel Test CA", nullptr, nullptr, 1);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "localhost", ca, ca_key, 2);
  EVP_PKEY* other_key = NewKey();
  // The second leaf names only other.test, so it fails name checks made against the loopback names
  // while still chaining to the same authority.
  X509* other = NewCert(other_key, "other.test", ca, ca_key, 3, "DNS:other.test");
  TestCert out;
  out.ca_pem = ToPem(ca, nullptr);
  out.cert_pem = ToPem(cert, nullptr);
  out.key_pem = ToPem(nullptr, key);
  const std::string other_cert_pem = ToPem(other, nullptr);
  const std::string other_key_pem = ToPem(nullptr, other_key);
  X509_free(ca);
  X509_free(cert);
  X509_free(other);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other_key);

  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
  char dir_template[] = "/tmp/vorkel-test-cert-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) Fail("mkdtemp");
  std::string dir = dir_template;
  out.ca_file = dir + "/ca.pem";
  out.cert_file = dir + "/cert.pem";
  out.key_file = dir + "/key.pem";
  WriteFile(out.ca_file, out.ca_pem);
  WriteFile(out.cert_file, out.cert_pem);
  WriteFile(out.key_file, out.key_pem);
  out.other_cert_file = dir + "/other-cert.pem";
  out.other_key_file = dir + "/other-key.pem";
  WriteFile(out.other_cert_file, other_cert_pem);
  WriteFile(out.other_key_file, other_key_pem);
  return out;
}

// Runs at exit; the directory is ca_file up to its last slash, and it is removed after its five
// files so that rmdir finds it empty.
void RemoveFiles() {
  const TestCert& c = GetTestCert();
  for (const std::string* f :
       {&c.ca_file, &c.cert_file, &c.key_file, &c.other_cert_file, &c.other_key_file}) {
    unlink(f->c_str());
  }
  rmdir(c.ca_file.substr(0, c.ca_file.rfind('/')).c_str());
}

}  // namespace

const TestCert& GetTestCert() {
  // The static is initialised once, even when several threads call first at the same time; the
  // TestCert is heap-allocated and never deleted, so RemoveFiles can still read it during exit.
  static const TestCert* cert = [] {
    auto* made = new TestCert(Make());
    std::atexit(RemoveFiles);
    return made;
  }();
  return *cert;
}

}  // namespace vorkel::testing
