// A download that breaks off and the next run that continues it: what is
// kept, what the next request asks for (nginx's access log), when it starts
// afresh, and when nothing is fetched at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "http/http.h"
#include "support/net/certs.h"
#include "support/net/fault_server.h"
#include "support/net/nginx.h"
#include "support/tempdir.h"
#include "updater/download.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::AccessEntry;
using testsupport::net::FaultServer;
using testsupport::net::Nginx;

const std::string kArchive = ".minecraft_update.zip";
const std::string kRecord = ".minecraft_update.zip.resume";

std::string noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string sha256(std::string_view data) {
  crypto::Sha256 sha;
  sha.Update(data);
  return sha.HexDigest();
}

const std::string kZip = noise(300000, 11);
const size_t kCut = kZip.size() * 6 / 10;

// Runs the download with standard error captured; the console text.
std::string download(const std::string& url,
                     const updater::ExpectedArchive& expected,
                     base::Result<std::string>& result) {
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  result = updater::DownloadUpdate(url, expected);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(capture);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;)
    text.append(buffer, n);
  std::fclose(capture);
  return text;
}

class DownloadResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::net::TrustTestCertsDirectly();
    nginx_ = new Nginx();
    nginx_->Put("/update.zip", kZip);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nginx_, nullptr);
    dir_.Enter();
    logged_ = nginx_->AccessLog().size();
  }
  // The requests for the archive since the test began.
  std::vector<AccessEntry> Requests(size_t atLeast) {
    auto all = nginx_->AccessLog(logged_ + atLeast);
    return {all.begin() + static_cast<long>(logged_), all.end()};
  }
  static std::string ETag() {
    struct Head : http::BodyHandler {
      std::string etag;
      base::Status OnHead(const http::ResponseHead& h) override {
        etag = h.etag;
        return base::Ok();
      }
      base::Status OnChunk(std::string_view) override { return base::Ok(); }
    } head;
    EXPECT_TRUE(http::Get(Nginx::Url("/update.zip"), head));
    return head.etag;
  }
  // What a run killed at kCut bytes of url leaves.
  static void KeepPartial(const std::string& url, const std::string& sha,
                          const std::string& validator,
                          const std::string& bytes = kZip.substr(0, kCut)) {
    const std::string here = std::filesystem::current_path().string() + "/";
    WriteFile(here + kArchive, bytes);
    WriteFile(here + kRecord, "url " + url + "\nsha256 " + sha + "\nsize " +
                                  std::to_string(kZip.size()) + "\nvalidator " +
                                  validator + "\n");
  }

  static Nginx* nginx_;
  TempDir dir_;
  size_t logged_ = 0;
};
Nginx* DownloadResumeTest::nginx_ = nullptr;

TEST_F(DownloadResumeTest, ABrokenDownloadIsKeptWithItsValidator) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " +
      std::to_string(kZip.size()) + "\r\n\r\n";
  FaultServer server(head + kZip.substr(0, kCut));
  const std::string url = server.Url("/update.zip");
  base::Result<std::string> result = std::string();
  download(url, {sha256(kZip), static_cast<int64_t>(kZip.size())}, result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unexpected EOF");
  EXPECT_TRUE(ReadFile(kArchive) == kZip.substr(0, kCut));
  EXPECT_EQ(ReadFile(kRecord), "url " + url + "\nsha256 " + sha256(kZip) +
                                   "\nsize 300000\nvalidator \"v1\"\n");

  // Without a digest or size to check it by, nothing is kept; nor when the
  // body runs past the size.
  for (updater::ExpectedArchive expected :
       {updater::ExpectedArchive{}, updater::ExpectedArchive{"", 1000}}) {
    std::filesystem::remove(kArchive);
    std::filesystem::remove(kRecord);
    download(url, expected, result);
    ASSERT_FALSE(result);
    EXPECT_FALSE(std::filesystem::exists(kArchive));
    EXPECT_FALSE(std::filesystem::exists(kRecord));
  }
}

TEST_F(DownloadResumeTest, TheNextRunContinuesOrStartsAfresh) {
  const std::string etag = ETag();
  logged_ = nginx_->AccessLog().size();
  const std::string sha = sha256(kZip);
  const std::string url = Nginx::Url("/update.zip");
  const std::string rest = "bytes=" + std::to_string(kCut) + "-";
  struct Case {
    const char* name;
    std::string url, keptFor, validator, kept, range;
    int status;
    size_t sent;
  } cases[] = {
      {"same file", url, url, etag, kZip.substr(0, kCut), rest, 206,
       kZip.size() - kCut},
      {"file changed", url, url, "\"old\"", kZip.substr(0, kCut), rest, 200,
       kZip.size()},
      {"ranges not served", Nginx::Url("/norange/update.zip"),
       Nginx::Url("/norange/update.zip"), etag, kZip.substr(0, kCut), rest, 200,
       kZip.size()},
      {"kept for another release", url, url + "?v=1", etag,
       kZip.substr(0, kCut), "", 200, kZip.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged_ = nginx_->AccessLog().size();
    KeepPartial(c.keptFor, sha, c.validator, c.kept);
    base::Result<std::string> result = std::string();
    const std::string console =
        download(c.url, {sha, static_cast<int64_t>(kZip.size())}, result);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(ReadFile(kArchive) == kZip);
    auto log = Requests(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, c.range);
    EXPECT_EQ(log[0].status, c.status);
    EXPECT_EQ(log[0].bytesSent, static_cast<long long>(c.sent));
    // The total is the archive's; a continued bar starts at what is there.
    EXPECT_NE(console.find(c.status == 206 ? " 60% |" : "  0% |"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("/300 kB"), std::string::npos) << console;
    EXPECT_NE(console.find("Update downloaded successfully."),
              std::string::npos);
    updater::DeleteUpdateFile(kArchive);
    EXPECT_FALSE(std::filesystem::exists(kRecord));
  }
}

TEST_F(DownloadResumeTest, WhatIsThereIsCheckedBeforeItCounts) {
  const std::string etag = ETag();
  const std::string sha = sha256(kZip);
  const std::string url = Nginx::Url("/update.zip");
  const updater::ExpectedArchive expected{sha,
                                          static_cast<int64_t>(kZip.size())};

  // A complete archive that verifies: nothing is fetched.
  logged_ = nginx_->AccessLog().size();
  KeepPartial(url, sha, etag, kZip);
  base::Result<std::string> result = std::string();
  std::string console = download(url, expected, result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_NE(console.find("Update downloaded successfully."), std::string::npos);
  EXPECT_EQ(Requests(0).size(), 0u);

  // Kept bytes that are not the archive's: the continued archive fails its
  // digest and nothing of it stays, so the next run starts afresh.
  std::string damaged = kZip.substr(0, kCut);
  damaged[10] = static_cast<char>(damaged[10] ^ 1);
  KeepPartial(url, sha, etag, damaged);
  download(url, expected, result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind(
                "archive \"" + url + "\": sha256 " + sha + " expected, ", 0),
            0u)
      << result.error().message();
  EXPECT_FALSE(std::filesystem::exists(kArchive));
  EXPECT_FALSE(std::filesystem::exists(kRecord));

  // A complete archive with another digest is removed and fetched again.
  logged_ = nginx_->AccessLog().size();
  KeepPartial(url, sha, etag, noise(kZip.size(), 3));
  download(url, expected, result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(ReadFile(kArchive) == kZip);
  auto log = Requests(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "");
}

}  // namespace
