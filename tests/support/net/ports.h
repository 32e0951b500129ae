// The loopback ports of one build's end-to-end tests (kBasePort up to
// kBasePort + 10). All of them derive
// from QUELT_TEST_PORT, which the build compiles into the updater as the
// distribution server's port, so builds with different ports never collide.
#pragma once

#ifndef QUELT_TEST_PORT
#error "QUELT_TEST_PORT must be defined by the build"
#endif

namespace testsupport::net {

inline constexpr int kBasePort = QUELT_TEST_PORT;
// nginx, HTTPS with HTTP/2: the distribution server quelt.test.
inline constexpr int kHttpsPort = kBasePort;
// nginx, plain HTTP/1.1, same document root.
inline constexpr int kHttpPort = kBasePort + 1;
// tinyproxy.
inline constexpr int kProxyPort = kBasePort + 2;
// The fault server's default port.
inline constexpr int kFaultPort = kBasePort + 3;
// nginx, HTTPS with a certificate from a CA nobody trusts.
inline constexpr int kUnknownCaPort = kBasePort + 4;
// nginx, HTTPS with a certificate valid only for other.test.
inline constexpr int kWrongHostPort = kBasePort + 5;
// nginx, HTTPS offering TLS 1.1 and nothing newer.
inline constexpr int kOldTlsPort = kBasePort + 6;
// nginx, HTTPS without HTTP/2.
inline constexpr int kHttp1TlsPort = kBasePort + 8;
// Free for a test's own servers; kClosedPort is never listened on.
inline constexpr int kSparePort = kBasePort + 7;
inline constexpr int kClosedPort = kBasePort + 9;
// nginx, HTTPS offering TLS 1.2 only.
inline constexpr int kTls12Port = kBasePort + 10;

// The distribution server's name; scripts/hosts maps it to 127.0.0.1.
inline constexpr const char* kHost = "quelt.test";

}  // namespace testsupport::net
