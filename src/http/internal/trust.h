// Where the HTTP client finds its trusted root certificates (internal to
// http); one implementation per OS.
#pragma once

#include <curl/curl.h>

namespace http {

// Points the handle (and its proxy connection) at the system trust store:
// on POSIX libcurl's default store, replaced by the files SSL_CERT_FILE and
// SSL_CERT_DIR name when they are set; on Windows the system's certificate
// store. Verification itself is always on.
void UseSystemTrustStore(CURL* easy);

}  // namespace http
