#include "support/net/certs.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "support/net/process.h"
#include "support/net/target.h"
#include "support/tempdir.h"

namespace testsupport::net {
namespace {

void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  RunOptions options;
  options.argv = std::move(args);
  RunResult r = Run(options);
  if (r.exitCode != 0) {
    throw std::runtime_error("openssl " + options.argv[1] +
                             " failed: " + r.err);
  }
}

// A self-signed CA certificate and its key.
void makeCa(const std::string& dir, const std::string& name) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
           "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout",
           dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem"});
}

// A server certificate for the names in san, signed by the CA `ca`.
void makeLeaf(const std::string& dir, const std::string& name,
              const std::string& ca, const std::string& san) {
  std::string base = dir + "/" + name;
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + name,
           "-keyout", base + ".key", "-out", base + ".csr"});
  WriteFile(base + ".ext",
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=" +
                san + "\n");
  openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".pem",
           "-CAkey", dir + "/" + ca + ".key", "-CAcreateserial", "-days", "2",
           "-extfile", base + ".ext", "-out", base + ".pem"});
}

}  // namespace

const Certs& TestCerts() {
  static std::unique_ptr<TempDir> dir;
  static std::unique_ptr<Certs> certs;
  if (certs) return *certs;
  dir = std::make_unique<TempDir>();
  const std::string d = dir->path();
  const std::string ours = "DNS:quelt.test,DNS:localhost,IP:127.0.0.1";
  makeCa(d, "quelt-test-ca");
  makeCa(d, "unknown-ca");
  makeLeaf(d, "server", "quelt-test-ca", ours);
  makeLeaf(d, "wrong-host", "quelt-test-ca", "DNS:other.test");
  makeLeaf(d, "unknown-ca-server", "unknown-ca", ours);
  TrustCaInTarget(d + "/quelt-test-ca.pem");
  certs = std::make_unique<Certs>(Certs{
      .caFile = d + "/quelt-test-ca.pem",
      .serverCert = d + "/server.pem",
      .serverKey = d + "/server.key",
      .wrongHostCert = d + "/wrong-host.pem",
      .wrongHostKey = d + "/wrong-host.key",
      .unknownCaCert = d + "/unknown-ca-server.pem",
      .unknownCaKey = d + "/unknown-ca-server.key",
  });
  return *certs;
}

void TrustTestCertsDirectly() {
  ::setenv("SSL_CERT_FILE", TestCerts().caFile.c_str(), 1);
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
        "no_proxy", "SSL_CERT_DIR"}) {
    ::unsetenv(name);
  }
}

}  // namespace testsupport::net
