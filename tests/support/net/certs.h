// Certificates made at test time with openssl (EC P-256, valid for 2 days).
#pragma once

#include <string>

namespace testsupport::net {

struct Certs {
  std::string caFile;  // the test CA: point SSL_CERT_FILE here to trust it
  // Signed by the test CA for quelt.test, localhost and 127.0.0.1.
  std::string serverCert, serverKey;
  // Signed by the test CA, valid only for other.test.
  std::string wrongHostCert, wrongHostKey;
  // For quelt.test, localhost and 127.0.0.1, signed by a CA nobody trusts.
  std::string unknownCaCert, unknownCaKey;
};

// Made once per process in a temporary folder that is removed at exit; the
// CA is also trusted by the build under test (TrustCaInTarget). Throws
// std::runtime_error when openssl fails.
const Certs& TestCerts();

// Makes this process's requests trust the test CA alone and go straight to
// the servers: SSL_CERT_FILE set, the proxy variables and SSL_CERT_DIR
// unset. A test that wants a proxy sets it itself.
void TrustTestCertsDirectly();

}  // namespace testsupport::net
