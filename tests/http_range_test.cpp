// Range requests and the pace of requests against a real nginx (HTTPS with
// HTTP/2, HTTPS with HTTP/1.1 only, plain HTTP, a server that ignores
// ranges, a caching proxy in slices) and the fault server: what the head
// tells the caller, what goes on the wire, many ranges over one connection,
// and slow bodies.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/ranges.h"
#include "http/testing.h"
#include "support/bytes.h"
#include "support/net/certs.h"
#include "support/net/fault_server.h"
#include "support/net/nginx.h"

namespace {

using testsupport::Noise;
using testsupport::net::AccessEntry;
using testsupport::net::FaultServer;
using testsupport::net::Nginx;

const std::string kFile = Noise(1 << 20, 7);

struct Collect : http::BodyHandler {
  std::vector<http::ResponseHead> heads;
  std::string body;
  base::Status OnHead(const http::ResponseHead& head) override {
    heads.push_back(head);
    return base::Ok();
  }
  base::Status OnChunk(std::string_view chunk) override {
    body.append(chunk);
    return base::Ok();
  }
};

struct CollectRanges : http::RangeSink {
  std::map<size_t, std::string> bytes;
  base::Status OnRangeBytes(size_t index, std::string_view b) override {
    bytes[index].append(b);
    return base::Ok();
  }
};

class HttpRangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::net::TrustTestCertsDirectly();
    nginx_ = new Nginx();
    nginx_->Put("/file.bin", kFile);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nginx_, nullptr) << "nginx did not start";
    logged_ = nginx_->AccessLog().size();
    http::CloseIdleConnections();
  }
  void TearDown() override { http::SetLimitsForTest(http::Limits()); }

  // The requests a test made to port since it began.
  std::vector<AccessEntry> NewRequests(int port, size_t atLeast) {
    std::vector<AccessEntry> out;
    for (int tries = 0; tries < 50 && out.size() < atLeast; ++tries) {
      out.clear();
      auto all = nginx_->AccessLog();
      for (size_t i = logged_; i < all.size(); ++i)
        if (all[i].port == port) out.push_back(all[i]);
      if (out.size() < atLeast) usleep(100 * 1000);
    }
    return out;
  }

  static Nginx* nginx_;
  size_t logged_ = 0;
};
Nginx* HttpRangeTest::nginx_ = nullptr;

TEST_F(HttpRangeTest, AnswersTellWhetherTheRangeCame) {
  namespace ports = testsupport::net;
  struct Case {
    std::string name, url;
    int port;
    http::ByteRange range;
    http::RangeAnswer answer;
    std::string body;
  } cases[] = {
      {"HTTP/2",
       Nginx::Url("/file.bin"),
       ports::kHttpsPort,
       {10, 19},
       http::RangeAnswer::kPartial,
       kFile.substr(10, 10)},
      {"HTTP/1.1 over TLS",
       Nginx::Http1TlsUrl("/file.bin"),
       ports::kHttp1TlsPort,
       {1000, 1999},
       http::RangeAnswer::kPartial,
       kFile.substr(1000, 1000)},
      {"plain HTTP, to the end",
       Nginx::HttpUrl("/file.bin"),
       ports::kHttpPort,
       {kFile.size() - 5, http::ByteRange::kToEnd},
       http::RangeAnswer::kPartial,
       kFile.substr(kFile.size() - 5)},
      {"server without ranges",
       Nginx::Url("/norange/file.bin"),
       ports::kHttpsPort,
       {10, 19},
       http::RangeAnswer::kWhole,
       kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged_ = nginx_->AccessLog().size();
    http::Request request;
    request.range = c.range;
    Collect got;
    auto r = http::Get(c.url, got, request);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(got.heads.size(), 1u);
    EXPECT_EQ(got.heads[0].range, c.answer);
    EXPECT_TRUE(got.body == c.body);
    EXPECT_FALSE(got.heads[0].etag.empty());
    EXPECT_FALSE(got.heads[0].lastModified.empty());
    if (c.answer == http::RangeAnswer::kPartial) {
      EXPECT_EQ(got.heads[0].status, 206);
      EXPECT_EQ(got.heads[0].completeLength,
                static_cast<int64_t>(kFile.size()));
    }
    auto log = NewRequests(c.port, 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=" + std::to_string(c.range.first) + "-" +
                                (c.range.last == http::ByteRange::kToEnd
                                     ? ""
                                     : std::to_string(c.range.last)));
    EXPECT_EQ(log[0].acceptEncoding, "identity");
  }
}

TEST_F(HttpRangeTest, IfRangeGivesTheWholeFileOnceTheValidatorChanged) {
  Collect first;
  ASSERT_TRUE(http::Get(Nginx::Url("/file.bin"), first));
  ASSERT_EQ(first.heads.size(), 1u);
  EXPECT_EQ(first.heads[0].range, http::RangeAnswer::kNotAsked);
  const std::string etag = first.heads[0].etag;
  for (auto [validator, answer] :
       {std::pair{etag, http::RangeAnswer::kPartial},
        std::pair{first.heads[0].lastModified, http::RangeAnswer::kPartial},
        std::pair{std::string("\"other\""), http::RangeAnswer::kWhole}}) {
    SCOPED_TRACE(validator);
    http::Request request;
    request.range = http::ByteRange{100, http::ByteRange::kToEnd};
    request.ifRange = validator;
    Collect got;
    ASSERT_TRUE(http::Get(Nginx::Url("/file.bin"), got, request));
    EXPECT_EQ(got.heads[0].range, answer);
    EXPECT_TRUE(
        got.body ==
        (answer == http::RangeAnswer::kWhole ? kFile : kFile.substr(100)));
  }
  auto log = NewRequests(testsupport::net::kHttpsPort, 4);
  ASSERT_EQ(log.size(), 4u);
  std::string logged = log[1].ifRange;  // as the log escapes it
  std::erase(logged, '\\');
  EXPECT_EQ(logged, etag);
}

TEST_F(HttpRangeTest, AnotherRangeOrAnEncodedAnswerIsNoPartial) {
  const std::string other =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100\r\n"
      "Content-Length: 10\r\n\r\n0123456789";
  const std::string encoded =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/100\r\n"
      "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\n0123456789";
  const std::string malformed =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/15\r\n"
      "Content-Length: 10\r\n\r\n0123456789";
  for (const std::string& raw : {other, encoded, malformed}) {
    SCOPED_TRACE(raw);
    FaultServer server(raw);
    http::Request request;
    request.range = http::ByteRange{10, 19};
    Collect got;
    (void)http::Get(server.Url("/f"), got, request);
    ASSERT_EQ(got.heads.size(), 1u);
    EXPECT_EQ(got.heads[0].range, http::RangeAnswer::kOther);
  }
}

TEST_F(HttpRangeTest, ManyRangesOverOneConnection) {
  namespace ports = testsupport::net;
  std::vector<http::ByteRange> ranges;
  for (uint64_t i = 0; i < 30; ++i) {
    ranges.push_back({i * 30000 + i, i * 30000 + i + 1000 * i + 99});
  }
  struct Case {
    std::string name, url;
    int port;
    std::string protocol;
  } cases[] = {
      {"HTTP/2", Nginx::Url("/file.bin"), ports::kHttpsPort, "HTTP/2.0"},
      {"HTTP/1.1", Nginx::Http1TlsUrl("/file.bin"), ports::kHttp1TlsPort,
       "HTTP/1.1"},
      {"through a redirect", Nginx::Url(Nginx::HopsPath(1, "file.bin")),
       ports::kHttpsPort, "HTTP/2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::CloseIdleConnections();
    logged_ = nginx_->AccessLog().size();
    CollectRanges got;
    auto r = http::GetRanges(c.url, ranges, got);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, http::RangesOutcome::kFetched);
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_TRUE(
          got.bytes[i] ==
          kFile.substr(ranges[i].first, ranges[i].last - ranges[i].first + 1))
          << "range " << i;
    }
    std::set<int> connections;
    size_t ranged = 0;
    for (const AccessEntry& e : NewRequests(c.port, ranges.size())) {
      connections.insert(e.connection);
      EXPECT_EQ(e.protocol, c.protocol);
      if (e.status == 206) ++ranged;
    }
    EXPECT_EQ(ranged, ranges.size());
    EXPECT_EQ(connections.size(), 1u);
  }
}

TEST_F(HttpRangeTest, RangesFallBackWhereTheServerSendsWholeFiles) {
  std::vector<http::ByteRange> ranges = {{0, 9}, {100, 199}};
  CollectRanges got;
  auto r = http::GetRanges(Nginx::Url("/norange/file.bin"), ranges, got);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, http::RangesOutcome::kNoRangeSupport);
  EXPECT_TRUE(got.bytes.empty());

  // Through a caching proxy that fetches the origin in slices: the same
  // bytes, and again from its cache.
  for (int round = 0; round < 2; ++round) {
    CollectRanges cached;
    auto c = http::GetRanges(Nginx::Url("/cached/file.bin"), ranges, cached);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c, http::RangesOutcome::kFetched);
    EXPECT_TRUE(cached.bytes[0] == kFile.substr(0, 10));
    EXPECT_TRUE(cached.bytes[1] == kFile.substr(100, 100));
  }

  // A missing file fails as a request does.
  auto missing = http::GetRanges(Nginx::Url("/missing.bin"), ranges, got);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Get \"" + Nginx::Url("/missing.bin") +
                "\": unexpected status 404 Not Found");
}

TEST_F(HttpRangeTest, SlowBodiesAreBounded) {
  http::Limits limits;
  limits.deadline = std::chrono::milliseconds(400);
  limits.lowSpeedTime = std::chrono::milliseconds(400);
  limits.lowSpeedBytes = 1000;  // 400 bytes in each 400 ms
  http::SetLimitsForTest(limits);
  // 10 bytes every 50 ms, never a stall: 80 bytes in each 400 ms.
  std::vector<FaultServer::Step> trickle = {
      FaultServer::Send("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n")};
  for (int i = 0; i < 40; ++i) {
    trickle.push_back(FaultServer::Pause(50));
    trickle.push_back(FaultServer::Send(std::string(10, 'x')));
  }
  FaultServer server(trickle);
  for (auto [pace, error] :
       {std::pair{http::Pace::kDeadline, "timed out after 400 ms"},
        std::pair{http::Pace::kLowSpeed,
                  "too slow: fewer than 1000 bytes a second over 400 ms"}}) {
    SCOPED_TRACE(error);
    http::Request request;
    request.pace = pace;
    Collect got;
    auto r = http::Get(server.Url("/slow"), got, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
  // Fast enough for both.
  limits.lowSpeedBytes = 100;
  limits.deadline = std::chrono::milliseconds(10000);
  http::SetLimitsForTest(limits);
  for (http::Pace pace : {http::Pace::kDeadline, http::Pace::kLowSpeed}) {
    http::Request request;
    request.pace = pace;
    Collect got;
    auto r = http::Get(server.Url("/slow"), got, request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got.body, std::string(400, 'x'));
  }
}

}  // namespace
