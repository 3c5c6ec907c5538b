// A throw-away certificate authority and a server certificate signed by it, made with OpenSSL
// at first use in the test process. The server certificate names "localhost", 127.0.0.1 and
// ::1, so TLS fakes on the loopback address verify when clients trust `ca_file`; a second
// one, signed by the same authority, names only "other.test", for wrong-name failures.
#pragma once

#include <string>

namespace vorkel::testing {

struct TestCert {
  std::string ca_pem;    // the authority's certificate
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key (unencrypted PEM)
  std::string ca_file;   // files holding the three PEM texts, in a private temporary directory
  std::string cert_file;
  std::string key_file;
  std::string other_cert_file;  // the certificate for "other.test" and its key
  std::string other_key_file;
};

// The process's test certificate; made once, thread-safe. Aborts the test run when OpenSSL
// cannot make it.
const TestCert& GetTestCert();

}  // namespace vorkel::testing
