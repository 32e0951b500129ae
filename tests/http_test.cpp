// The HTTP client against real servers on loopback: nginx (HTTPS with
// HTTP/2, plain HTTP), tinyproxy, and the fault server for broken answers.
#include "http/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "http/internal/proxy.h"
#include "http/status.h"
#include "http/testing.h"
#include "support/net/certs.h"
#include "support/net/fault_server.h"
#include "support/net/nginx.h"
#include "support/net/proxy.h"

namespace {

using testsupport::net::AccessEntry;
using testsupport::net::FaultServer;
using testsupport::net::Nginx;
using testsupport::net::Proxy;
namespace ports = testsupport::net;

const std::string kDocument =
    "version: 12\nforge_version: 47.2.0\nurl_upgrade: update.zip\n";
const std::string kUserAgent = "quelt-updater/" QUELT_VERSION;

// Keeps everything the client hands over.
class Collect : public http::BodyHandler {
 public:
  base::Status OnHead(const http::ResponseHead& head) override {
    heads.push_back(head);
    return base::Ok();
  }
  base::Status OnChunk(std::string_view chunk) override {
    if (heads.empty()) return base::Error("chunk before head");
    body.append(chunk);
    largestChunk = std::max(largestChunk, chunk.size());
    return base::Ok();
  }
  std::vector<http::ResponseHead> heads;
  std::string body;
  size_t largestChunk = 0;
};

std::string port(int p) { return std::to_string(p); }

// Sets or removes environment variables for one test and restores them.
class EnvScope {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back(
        {name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      apply(it->first.c_str(), it->second);
    }
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::net::TrustTestCertsDirectly();
    nginx_ = new Nginx();
    nginx_->Put("/latest-version.yml", kDocument);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void TearDown() override { http::SetLimitsForTest(http::Limits()); }

  // The access log entries added by the body of a test.
  std::vector<AccessEntry> NewLogEntries(size_t count) {
    auto all = nginx_->AccessLog(logged_ + count);
    std::vector<AccessEntry> fresh(all.begin() + static_cast<long>(logged_),
                                   all.end());
    logged_ = all.size();
    return fresh;
  }
  void SetUp() override {
    ASSERT_NE(nginx_, nullptr) << "nginx did not start";
    logged_ = nginx_->AccessLog().size();
  }

  static Nginx* nginx_;
  size_t logged_ = 0;
};
Nginx* HttpTest::nginx_ = nullptr;

TEST_F(HttpTest, HttpsUsesHttp2AndSendsOnlyTheFixedHeaders) {
  Collect c;
  ASSERT_TRUE(http::Get(Nginx::Url("/latest-version.yml"), c));
  ASSERT_EQ(c.heads.size(), 1u);
  EXPECT_EQ(c.heads[0].status, 200);
  EXPECT_EQ(c.body, kDocument);

  auto log = NewLogEntries(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].protocol, "HTTP/2.0");
  EXPECT_EQ(log[0].userAgent, kUserAgent);
  EXPECT_EQ(log[0].acceptEncoding, "gzip");
  EXPECT_EQ(log[0].accept, "");
  EXPECT_EQ(log[0].cookie, "");
  EXPECT_EQ(log[0].referer, "");
  EXPECT_EQ(log[0].authorization, "");
  EXPECT_EQ(log[0].range, "");
}

TEST_F(HttpTest, PlainHttpRequestHeadIsExact) {
  // Credentials in the address are never sent, nor is the fragment.
  FaultServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  for (std::string url : {server.Url("/doc?q=1"),
                          "http://user:secret@127.0.0.1:" +
                              port(ports::kFaultPort) + "/doc?q=1#part"}) {
    SCOPED_TRACE(url);
    Collect c;
    ASSERT_TRUE(http::Get(url, c));
    EXPECT_EQ(c.body, "ok");
  }
  const std::string expected =
      "GET /doc?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port(ports::kFaultPort) +
      "\r\nUser-Agent: " + kUserAgent + "\r\nAccept-Encoding: gzip\r\n\r\n";
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], expected);
  EXPECT_EQ(requests[1], expected);
}

TEST_F(HttpTest, BodiesArriveWholeInChunksOfAtMost32KiB) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) {
    big += std::to_string(i * 7919 % 100003) + "\n";
  }
  nginx_->Put("/big.txt", big);  // served gzip-compressed
  nginx_->Put("/big.zip", big);  // served as is
  struct Case {
    std::string url;
    int64_t announced;
  } cases[] = {
      {Nginx::Url("/big.txt"), -1},
      {Nginx::Url("/big.zip"), static_cast<int64_t>(big.size())},
      {Nginx::HttpUrl("/big.txt"), -1},
      {Nginx::HttpUrl("/big.zip"), static_cast<int64_t>(big.size())},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    Collect c;
    ASSERT_TRUE(http::Get(tc.url, c));
    ASSERT_EQ(c.heads.size(), 1u);
    EXPECT_EQ(c.heads[0].announcedLength, tc.announced);
    EXPECT_TRUE(c.body == big) << "body of " << c.body.size() << " bytes";
    EXPECT_LE(c.largestChunk, 32u * 1024);
  }
  auto log = NewLogEntries(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].protocol, "HTTP/2.0");
  EXPECT_EQ(log[2].protocol, "HTTP/1.1");
}

TEST_F(HttpTest, ProtocolFollowsTheServersOffer) {
  struct Case {
    std::string url;
    std::string protocol;
    std::string serverName;  // sent in the TLS handshake
    std::string tls;
  } cases[] = {
      {Nginx::Url("/latest-version.yml"), "HTTP/2.0", "quelt.test", "TLSv1.3"},
      {Nginx::Http1TlsUrl("/latest-version.yml"), "HTTP/1.1", "quelt.test",
       "TLSv1.3"},
      {Nginx::Tls12Url("/latest-version.yml"), "HTTP/2.0", "quelt.test",
       "TLSv1.2"},
      {Nginx::HttpUrl("/latest-version.yml"), "HTTP/1.1", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    Collect c;
    ASSERT_TRUE(http::Get(tc.url, c));
    EXPECT_EQ(c.body, kDocument);
    auto log = NewLogEntries(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].protocol, tc.protocol);
    EXPECT_EQ(log[0].serverName, tc.serverName);
    EXPECT_EQ(log[0].tlsVersion, tc.tls);
  }
}

TEST_F(HttpTest, ConnectionServesLaterRequestsAndRedirects) {
  for (const std::string& url :
       {Nginx::Url(Nginx::HopsPath(2, "latest-version.yml")),
        Nginx::Http1TlsUrl(Nginx::HopsPath(2, "latest-version.yml")),
        Nginx::HttpUrl(Nginx::HopsPath(2, "latest-version.yml"))}) {
    SCOPED_TRACE(url);
    for (int i = 0; i < 2; ++i) {
      Collect c;
      ASSERT_TRUE(http::Get(url, c));
      EXPECT_EQ(c.body, kDocument);
    }
    auto log = NewLogEntries(6);
    ASSERT_EQ(log.size(), 6u);
    for (const AccessEntry& e : log) EXPECT_EQ(e.connection, log[0].connection);
  }
}

TEST_F(HttpTest, RedirectsFollowUpToTenRequests) {
  // Nine redirects: the tenth request gets the document.
  Collect nine;
  const std::string start =
      Nginx::Url(Nginx::HopsPath(9, "latest-version.yml"));
  ASSERT_TRUE(http::Get(start, nine));
  EXPECT_EQ(nine.body, kDocument);  // redirect bodies are not handed on
  ASSERT_EQ(nine.heads.size(), 1u);
  EXPECT_EQ(nine.heads[0].status, 200);
  auto log = NewLogEntries(10);
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[0].referer, "");
  EXPECT_EQ(log[1].referer, start);
  EXPECT_EQ(log[9].referer,
            Nginx::Url(Nginx::HopsPath(1, "latest-version.yml")));

  // Ten: the tenth response is a redirect again, and its Location is refused.
  Collect ten;
  auto r =
      http::Get(Nginx::Url(Nginx::HopsPath(10, "latest-version.yml")), ten);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" +
                                     Nginx::Url("/hops/latest-version.yml") +
                                     "\": stopped after 10 redirects");
  EXPECT_TRUE(ten.heads.empty());
  EXPECT_EQ(NewLogEntries(10).size(), 10u);
}

TEST_F(HttpTest, RefererIsDroppedOnlyFromHttpsToHttp) {
  struct Case {
    std::string url;
    int secondPort;
    std::string secondProtocol;
    std::string referer;
  } cases[] = {
      {Nginx::Url("/to-http/latest-version.yml"), ports::kHttpPort, "HTTP/1.1",
       ""},
      {Nginx::HttpUrl("/to-https/latest-version.yml"), ports::kHttpsPort,
       "HTTP/2.0", Nginx::HttpUrl("/to-https/latest-version.yml")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    Collect c;
    ASSERT_TRUE(http::Get(tc.url, c));
    EXPECT_EQ(c.body, kDocument);
    auto log = NewLogEntries(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].port, tc.secondPort);
    EXPECT_EQ(log[1].protocol, tc.secondProtocol);
    EXPECT_EQ(log[1].referer, tc.referer);
  }
}

// A final answer outside 200-299 fails the request with the standard
// phrase, never the server's; the handler gets nothing of it.
TEST_F(HttpTest, ErrorStatusesFailWithTheStandardPhrase) {
  struct Case {
    std::string path;
    std::string cause;
  } cases[] = {
      {"/status/404", "unexpected status 404 Not Found"},
      {"/status/500", "unexpected status 500 Internal Server Error"},
      // The final address after redirects is the one named.
      {Nginx::HopsPath(2, "status/404"), "unexpected status 404 Not Found"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Collect c;
    auto r = http::Get(Nginx::Url(tc.path), c);
    ASSERT_FALSE(r);
    const std::string final =
        tc.path.starts_with("/hops/") ? "/hops/status/404" : tc.path;
    EXPECT_EQ(r.error().message(),
              "Get \"" + Nginx::Url(final) + "\": " + tc.cause);
    EXPECT_TRUE(c.heads.empty());
    EXPECT_EQ(c.body, "");
  }
}

TEST(HttpStatus, ReasonPhrases) {
  const std::pair<int, std::string> cases[] = {
      {200, "unexpected status 200 OK"},
      {302, "unexpected status 302 Found"},
      {404, "unexpected status 404 Not Found"},
      {413, "unexpected status 413 Content Too Large"},
      {503, "unexpected status 503 Service Unavailable"},
      {299, "unexpected status 299"},
      {999, "unexpected status 999"},
      {0, "unexpected status 0"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(http::UnexpectedStatus(status), text);
  }
}

TEST_F(HttpTest, RawResponses) {
  const std::string self =
      "http://127.0.0.1:" + port(ports::kFaultPort) + "/start";
  const std::string toDocument =
      "Location: " + Nginx::Url("/latest-version.yml") + "\r\n";
  struct Case {
    std::string name;
    std::string response;
    int status;         // of the final response handed over
    std::string body;   // its body
    std::string error;  // or the call's error
  } cases[] = {
      // The server's own phrase is not used.
      {"redirect without Location is final",
       "HTTP/1.1 302 Gone Elsewhere\r\nContent-Length: 4\r\n\r\nbody", 0, "",
       "Get \"" + self + "\": unexpected status 302 Found"},
      {"empty Location is none",
       "HTTP/1.1 301 Moved\r\nLocation: \r\nContent-Length: 4\r\n\r\nbody", 0,
       "", "Get \"" + self + "\": unexpected status 301 Moved Permanently"},
      {"unparsable Location",
       "HTTP/1.1 302 Found\r\nLocation: http://[::1\r\nContent-Length: "
       "0\r\n\r\n",
       0, "",
       "Get \"" + self +
           "\": failed to parse Location header \"http://[::1\": "
           "Bad IPv6 address"},
      // Cookies are neither kept nor sent: every request below lacks them.
      {"redirect loop with a cookie",
       "HTTP/1.1 307 Again\r\nLocation: /start\r\nSet-Cookie: a=b\r\n"
       "Content-Length: 0\r\n\r\n",
       0, "", "Get \"" + self + "\": stopped after 10 redirects"},
      // A redirect's body is dropped, also a large or broken one.
      {"large redirect body",
       "HTTP/1.1 303 See Other\r\n" + toDocument +
           "Content-Length: 200000\r\n\r\n" + std::string(200000, 'r'),
       200, kDocument, ""},
      {"redirect body cut short",
       "HTTP/1.1 308 Permanent\r\n" + toDocument +
           "Content-Length: 100\r\n\r\nrr",
       200, kDocument, ""},
      {"interim response",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "2\r\n\r\nok",
       200, "ok", ""},
      {"corrupt gzip body",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
       "4\r\n\r\nnope",
       200, "",
       "Error while processing content unencoding: incorrect header check"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FaultServer server(tc.response);
    Collect c;
    auto r = http::Get(server.Url("/start"), c);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
    }
    if (tc.status == 0) {
      EXPECT_TRUE(c.heads.empty());
    } else {
      ASSERT_EQ(c.heads.size(), 1u);
      EXPECT_EQ(c.heads[0].status, tc.status);
      EXPECT_EQ(c.body, tc.body);
    }
    for (const std::string& head : server.Requests()) {
      EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
    }
  }
}

TEST_F(HttpTest, AddressErrorsNameTheAddress) {
  const std::string closed = port(ports::kClosedPort);
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"", "Get \"\": unsupported protocol scheme \"\""},
      {"quelt.test/latest-version.yml",
       "Get \"quelt.test/latest-version.yml\": unsupported protocol scheme "
       "\"\""},
      {"FTP://quelt.test/x",
       "Get \"FTP://quelt.test/x\": unsupported protocol "
       "scheme \"ftp\""},
      {"https://", "Get \"https://\": http: no Host in request URL"},
      {"://x", "Get \"://x\": parse \"://x\": missing protocol scheme"},
      {"say \"hi\"\\\n",
       "Get \"say \\\"hi\\\"\\\\\\n\": unsupported protocol "
       "scheme \"\""},

      // Printable UTF-8 stays; control and invalid bytes are escaped.
      {"caf\xc3\xa9\x01\xff\t",
       "Get \"caf\xc3\xa9\\x01\\xff\\t\": unsupported protocol scheme \"\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    Collect c;
    auto r = http::Get(tc.url, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.error);
  }

  // Connection failures: the address with the password hidden, then the cause.
  Collect c;
  auto r = http::Get("https://player:hunter2@quelt.test:" + closed + "/doc", c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "Get \"https://player:***@quelt.test:" + closed +
      "/doc\": Failed to connect"))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);
}

TEST_F(HttpTest, CertificatesAreVerified) {
  struct Case {
    std::string url;
    std::string cause;  // the error after "Get \"<url>\": "
  } cases[] = {
      {Nginx::UnknownCaUrl("/latest-version.yml"),
       "SSL certificate problem: unable to get local issuer certificate"},
      {Nginx::WrongHostUrl("/latest-version.yml"),
       "SSL: no alternative certificate subject name matches target host name "
       "'quelt.test'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    Collect c;
    auto r = http::Get(tc.url, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + tc.url + "\": " + tc.cause);
    EXPECT_TRUE(c.heads.empty());
  }

  // TLS 1.1 is refused.
  Collect old;
  auto r = http::Get(Nginx::OldTlsUrl("/latest-version.yml"), old);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "Get \"" + Nginx::OldTlsUrl("/latest-version.yml") + "\": "));

  // Without SSL_CERT_FILE only the system's roots count, and they do not
  // know the test CA.
  EnvScope env;
  env.Set("SSL_CERT_FILE", std::nullopt);
  Collect untrusted;
  r = http::Get(Nginx::Url("/latest-version.yml"), untrusted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + Nginx::Url("/latest-version.yml") +
                "\": SSL certificate problem: unable to get local issuer "
                "certificate");
}

TEST_F(HttpTest, ProxyFromTheEnvironment) {
  Proxy proxy;
  const std::string https = Nginx::Url("/latest-version.yml");
  const std::string plain = Nginx::HttpUrl("/latest-version.yml");
  const std::string viaLoopback =
      "https://127.0.0.1:" + port(ports::kHttpsPort) + "/latest-version.yml";
  const std::string connect =
      "CONNECT quelt.test:" + port(ports::kHttpsPort) + " HTTP/1.1";
  const std::string get = "GET " + plain + " HTTP/1.1";
  using Vars = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    std::string name;
    Vars vars;
    std::string url;
    std::string proxied;  // the request line the proxy sees; "" for none
  } cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.Address()}}, https, connect},
      {"https_proxy when HTTPS_PROXY is empty",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://" + proxy.Address()}},
       https,
       connect},
      {"HTTPS_PROXY wins",
       {{"HTTPS_PROXY", proxy.Address()}, {"https_proxy", "127.0.0.1:1"}},
       https,
       connect},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", proxy.Address()}}, plain, get},
      {"HTTP_PROXY not for https", {{"HTTP_PROXY", "127.0.0.1:1"}}, https, ""},
      {"NO_PROXY names the host",
       {{"HTTPS_PROXY", proxy.Address()},
        {"NO_PROXY", "example.org, quelt.test"}},
       https,
       ""},
      {"no_proxy with a port",
       {{"HTTPS_PROXY", proxy.Address()},
        {"no_proxy", "quelt.test:" + port(ports::kHttpsPort)}},
       https,
       ""},
      {"NO_PROXY for another port",
       {{"HTTPS_PROXY", proxy.Address()}, {"NO_PROXY", "quelt.test:1"}},
       https,
       connect},
      {"NO_PROXY star",
       {{"HTTPS_PROXY", proxy.Address()}, {"NO_PROXY", "*"}},
       https,
       ""},
      {"loopback address", {{"HTTPS_PROXY", proxy.Address()}}, viaLoopback, ""},
  };
  size_t seen = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::CloseIdleConnections();  // so that a proxied request opens a tunnel
    EnvScope env;
    for (const auto& [name, value] : tc.vars) env.Set(name, value);
    Collect c;
    auto r = http::Get(tc.url, c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(c.body, kDocument);
    auto requests = proxy.Requests(seen + (tc.proxied.empty() ? 0 : 1));
    std::vector<std::string> fresh(requests.begin() + static_cast<long>(seen),
                                   requests.end());
    seen = requests.size();
    if (tc.proxied.empty()) {
      EXPECT_TRUE(fresh.empty()) << fresh[0];
    } else {
      EXPECT_EQ(fresh, std::vector<std::string>{tc.proxied});
    }
  }

  // A proxy that does not answer fails the request.
  EnvScope env;
  env.Set("HTTPS_PROXY", "127.0.0.1:" + port(ports::kClosedPort));
  Collect c;
  auto r = http::Get(https, c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + https + "\": "))
      << r.error().message();
}

TEST(HttpProxyChoice, NoProxyRules) {
  struct Case {
    std::string noProxy;
    std::string host;
    int port;
    bool direct;
  } cases[] = {
      {"", "quelt.test", 443, false},
      {"*", "quelt.test", 443, true},
      {"quelt.test", "quelt.test", 443, true},
      {"quelt.test", "cdn.quelt.test", 443, true},
      {"quelt.test", "notquelt.test", 443, false},
      {".quelt.test", "quelt.test", 443, false},
      {".quelt.test", "cdn.quelt.test", 443, true},
      {"*.quelt.test", "cdn.quelt.test", 443, true},
      {"QUELT.TEST:443", "quelt.test", 443, true},
      {"quelt.test:8443", "quelt.test", 443, false},
      {" a.b , ,quelt.test ", "quelt.test", 443, true},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.1.2.3", 443, false},
      {"10.0.0.0/8", "quelt.test", 443, false},
      {"192.168.1.7", "192.168.1.7", 80, true},
      {"192.168.1.7:80", "192.168.1.7", 443, false},
      {"2001:db8::/32", "2001:db8::5", 443, true},
      {"[2001:db8::5]:443", "2001:db8::5", 443, true},
      {"2001:db8::5", "2001:db8::6", 443, false},
      // Loopback and localhost are always direct.
      {"", "localhost", 443, true},
      {"", "127.0.0.2", 443, true},
      {"", "::1", 443, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.noProxy + " / " + tc.host + ":" + std::to_string(tc.port));
    http::ProxyEnv env{"proxy.example:3128", "", tc.noProxy};
    std::string chosen = http::ProxyFor(env, "https", tc.host, tc.port);
    EXPECT_EQ(chosen, tc.direct ? "" : "http://proxy.example:3128");
  }
}

TEST(HttpProxyChoice, ProxyValueForms) {
  struct Case {
    std::string value;
    std::string proxy;
  } cases[] = {
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"HTTPS://proxy.example", "HTTPS://proxy.example"},
      {"socks5://proxy.example:1080", "socks5h://proxy.example:1080"},
      {"", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    http::ProxyEnv env{tc.value, "", ""};
    EXPECT_EQ(http::ProxyFor(env, "https", "quelt.test", 443), tc.proxy);
  }
}

TEST_F(HttpTest, WaitsAreBounded) {
  http::Limits limits;
  limits.stall = std::chrono::milliseconds(500);
  limits.tlsHandshake = std::chrono::milliseconds(300);
  http::SetLimitsForTest(limits);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

  {  // No head at all.
    FaultServer server({FaultServer::Stall()});
    Collect c;
    auto r = http::Get(server.Url("/s"), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Get \"" + server.Url("/s") +
                  "\": stalled: no data received for 500 ms");
  }
  {  // Inside the body: the head and the first bytes are handed on.
    FaultServer server(
        {FaultServer::Send(head + "0123456789"), FaultServer::Stall()});
    Collect c;
    auto r = http::Get(server.Url("/s"), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stalled: no data received for 500 ms");
    ASSERT_EQ(c.heads.size(), 1u);
    EXPECT_EQ(c.heads[0].announcedLength, 100);
    EXPECT_EQ(c.body, "0123456789");
  }
  {  // A slow but steady body is not a stall.
    std::vector<FaultServer::Step> steps = {FaultServer::Send(head)};
    for (int i = 0; i < 10; ++i) {
      steps.push_back(FaultServer::Pause(100));
      steps.push_back(FaultServer::Send(std::string(10, 'x')));
    }
    FaultServer server(steps);
    Collect c;
    auto r = http::Get(server.Url("/slow"), c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(c.body, std::string(100, 'x'));
  }
  {  // A TCP connection that never completes.
    limits.connect = std::chrono::milliseconds(300);
    http::SetLimitsForTest(limits);
    testsupport::net::HangingPort hanging;
    const std::string url =
        "https://127.0.0.1:" + port(ports::kSparePort) + "/";
    Collect c;
    auto r = http::Get(url, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Get \"" + url + "\": timed out connecting after 300 ms");
  }
  {  // A server that accepts the connection but never answers the handshake.
    FaultServer server({FaultServer::Stall()}, ports::kFaultPort, false);
    const std::string url =
        "https://127.0.0.1:" + port(ports::kFaultPort) + "/";
    Collect c;
    auto r = http::Get(url, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Get \"" + url + "\": TLS handshake timed out after 300 ms");
  }
}

TEST_F(HttpTest, BodyCutShortIsUnexpectedEof) {
  struct Case {
    std::string name;
    std::string response;
    std::string received;
  } cases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
       "abc"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "abc"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FaultServer server(tc.response);
    Collect c;
    auto r = http::Get(server.Url("/cut"), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected EOF");
    EXPECT_EQ(c.body, tc.received);
  }
}

// Fails on the first call of the chosen kind with a system error.
class Refuse : public Collect {
 public:
  explicit Refuse(bool atHead) : atHead_(atHead) {}
  base::Status OnHead(const http::ResponseHead& head) override {
    if (atHead_)
      return base::Error(base::ErrorKind::kIo, "open x: permission denied", 13);
    return Collect::OnHead(head);
  }
  base::Status OnChunk(std::string_view) override {
    return base::Error(base::ErrorKind::kIo, "write x: no space left on device",
                       28);
  }

 private:
  bool atHead_;
};

TEST_F(HttpTest, HandlerErrorsComeBackUnchanged) {
  for (bool atHead : {true, false}) {
    SCOPED_TRACE(atHead ? "OnHead" : "OnChunk");
    Refuse handler(atHead);
    auto r = http::Get(Nginx::Url("/latest-version.yml"), handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), atHead ? "open x: permission denied"
                                          : "write x: no space left on device");
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kIo);
    EXPECT_EQ(r.error().systemCode(), atHead ? 13 : 28);
  }
  // The connection was dropped or drained; the next request still works.
  Collect c;
  ASSERT_TRUE(http::Get(Nginx::Url("/latest-version.yml"), c));
  EXPECT_EQ(c.body, kDocument);
}

}  // namespace
