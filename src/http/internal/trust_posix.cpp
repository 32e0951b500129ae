#include <cstdlib>

#include "http/internal/trust.h"

namespace http {

void UseSystemTrustStore(CURL* easy) {
  // OpenSSL's own variables, honoured as its other users honour them.
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
  }
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir != nullptr && *dir != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dir);
  }
}

}  // namespace http
