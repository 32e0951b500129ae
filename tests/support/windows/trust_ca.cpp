// trust_ca <cert.der>: adds a CA certificate to the machine's trusted root
// store, the store Schannel verifies servers against, and drops the expired
// certificates of the same subject (earlier test CAs), so that a prefix
// trusted again on every test run does not grow. For test machines and Wine
// prefixes only; it changes what the whole (virtual) machine trusts.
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
  PCCERT_CONTEXT added = nullptr;
  BOOL ok = ::CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added);
  DWORD error = ::GetLastError();
  if (ok) {
    PCCERT_CONTEXT it = nullptr;
    while ((it = ::CertEnumCertificatesInStore(store, it)) != nullptr) {
      if (::CertCompareCertificateName(X509_ASN_ENCODING,
                                       &it->pCertInfo->Subject,
                                       &added->pCertInfo->Subject) &&
          ::CertVerifyTimeValidity(nullptr, it->pCertInfo) > 0) {
        // Deleting frees the context it is given: delete a copy.
        ::CertDeleteCertificateFromStore(::CertDuplicateCertificateContext(it));
      }
    }
    ::CertFreeCertificateContext(added);
  }
  ::CertCloseStore(store, 0);
  if (!ok) {
    std::fprintf(stderr, "trust_ca: add certificate: error %lu\n", error);
    return 1;
  }
  return 0;
}
