// trust_ca <cert.der>: adds a CA certificate to the machine's trusted root
// store, the store Schannel verifies servers against. For test machines and
// Wine prefixes only; it changes what the whole (virtual) machine trusts.
#include <windows.h>
// The Windows headers below need <windows.h> before them.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_ca <certificate.der>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> der((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "trust_ca: cannot read the certificate\n");
    return 1;
  }
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) {
    std::fprintf(stderr, "trust_ca: open root store: error %lu\n",
                 ::GetLastError());
    return 1;
  }
  BOOL added = ::CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD error = ::GetLastError();
  ::CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "trust_ca: add certificate: error %lu\n", error);
    return 1;
  }
  return 0;
}
