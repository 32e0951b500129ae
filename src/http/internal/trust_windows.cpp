#include "http/internal/trust.h"

namespace http {

void UseSystemTrustStore(CURL* easy) {
  // Schannel uses the Windows store anyway; an OpenSSL build needs asking.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS,
                   static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS,
                   static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace http
