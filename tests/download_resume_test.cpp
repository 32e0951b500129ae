// A download that breaks off and the next run that continues it: what is
// kept, what the next request asks for (nginx's access log), when it starts
// afresh, and when nothing is fetched at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "http/http.h"
#include "http/testing.h"
#include "support/bytes.h"
#include "support/net/certs.h"
#include "support/net/fault_server.h"
#include "support/net/file_server.h"
#include "support/net/nginx.h"
#include "support/stderr_capture.h"
#include "support/tempdir.h"
#include "updater/download.h"

namespace {

using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::AccessEntry;
using testsupport::net::FaultServer;
using testsupport::net::Nginx;
using testsupport::net::ServedFile;
using testsupport::net::ServeFile;

const std::string kArchive = ".minecraft_update.zip";
const std::string kRecord = ".minecraft_update.zip.resume";

// The record's line naming the file at path (its device and inode).
std::string fileLine(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
         "\n";
}

const std::string kZip = Noise(300000, 11);
const size_t kCut = kZip.size() * 6 / 10;

// Runs the download with standard error captured; the console text.
std::string download(const std::string& url,
                     const updater::ExpectedArchive& expected,
                     base::Result<std::string>& result) {
  testsupport::StderrCapture capture;
  result = updater::DownloadUpdate(url, expected);
  return capture.Stop();
}

class DownloadResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::net::TrustTestCertsDirectly();
    // /slow/: 64 kB at full speed, then 2 kB a second, unless a range is
    // asked for.
    nginx_ = new Nginx(
        "    location /slow/ {\n"
        "      set $slow 2k;\n"
        "      if ($http_range) { set $slow 0; }\n"
        "      rewrite ^/slow/(.*)$ /$1 break;\n"
        "      limit_rate $slow;\n"
        "      limit_rate_after 64k;\n"
        "    }\n");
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
  // size -1 leaves the size out of the record.
  static void KeepPartial(const std::string& url, const std::string& sha,
                          const std::string& validator,
                          const std::string& bytes = kZip.substr(0, kCut),
                          int64_t size = static_cast<int64_t>(kZip.size())) {
    const std::string here = std::filesystem::current_path().string() + "/";
    WriteFile(here + kArchive, bytes);
    WriteFile(here + kRecord,
              "url " + url + "\nsha256 " + sha + "\n" +
                  (size < 0 ? "" : "size " + std::to_string(size) + "\n") +
                  "validator " + validator + "\n" + fileLine(here + kArchive));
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
  download(url, {crypto::Sha256Hex(kZip), static_cast<int64_t>(kZip.size())},
           result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unexpected EOF");
  EXPECT_TRUE(ReadFile(kArchive) == kZip.substr(0, kCut));
  EXPECT_EQ(ReadFile(kRecord),
            "url " + url + "\nsha256 " + crypto::Sha256Hex(kZip) +
                "\nsize 300000\nvalidator \"v1\"\n" + fileLine(kArchive));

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
  const std::string sha = crypto::Sha256Hex(kZip);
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
  const std::string sha = crypto::Sha256Hex(kZip);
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
  KeepPartial(url, sha, etag, Noise(kZip.size(), 3));
  download(url, expected, result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(ReadFile(kArchive) == kZip);
  auto log = Requests(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "");
}

}  // namespace

namespace {

// Answers that concern the kept bytes reset them, in the same run: a 412 or
// 416 to the continued request, a kept download that already reaches the
// size (never asked to continue). A document with a digest and no size
// after a damaged full-length partial costs one 416 and the whole file.
TEST_F(DownloadResumeTest, RefusedOrFullLengthPartialsStartOverAtOnce) {
  const std::string etag = ETag();
  const std::string sha = crypto::Sha256Hex(kZip);
  const std::string url = Nginx::Url("/update.zip");
  std::string damaged = kZip;
  damaged[10] = static_cast<char>(damaged[10] ^ 1);
  struct Case {
    const char* name;
    std::string kept;
    int64_t recordSize;
    updater::ExpectedArchive expected;
    std::vector<std::string> ranges;  // asked, in order
  } cases[] = {
      {"digest, no size, damaged full length",
       damaged,
       -1,
       {sha, {}},
       {"bytes=300000-", ""}},
      {"size reached, damaged",
       damaged,
       300000,
       {sha, static_cast<int64_t>(kZip.size())},
       {""}},
      {"past the size",
       kZip + "tail",
       300000,
       {sha, static_cast<int64_t>(kZip.size())},
       {""}},
      {"size only, full length",
       kZip,
       300000,
       {"", static_cast<int64_t>(kZip.size())},
       {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged_ = nginx_->AccessLog().size();
    KeepPartial(url, c.expected.sha256, etag, c.kept, c.recordSize);
    base::Result<std::string> result = std::string();
    download(url, c.expected, result);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(ReadFile(kArchive) == kZip);
    auto log = Requests(c.ranges.size());
    ASSERT_EQ(log.size(), c.ranges.size());
    for (size_t i = 0; i < log.size(); ++i)
      EXPECT_EQ(log[i].range, c.ranges[i]);
    EXPECT_EQ(log.back().status, 200);
    updater::DeleteUpdateFile(kArchive);
  }

  // 412 and 416 from a server of its own rules: dropped, then asked whole.
  for (int status : {412, 416}) {
    SCOPED_TRACE(status);
    ServedFile file;
    file.body = kZip;
    file.rangeStatus = status;
    FaultServer server(ServeFile(file));
    const std::string at = server.Url("/update.zip");
    KeepPartial(at, sha, file.etag);
    base::Result<std::string> result = std::string();
    download(at, {sha, static_cast<int64_t>(kZip.size())}, result);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(ReadFile(kArchive) == kZip);
    auto heads = server.Requests();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[0].find("Range: bytes=180000-"), std::string::npos);
    EXPECT_EQ(heads[1].find("Range:"), std::string::npos);
    updater::DeleteUpdateFile(kArchive);
  }
}

// A range answer that runs on past its Content-Range is cut there: the
// fetch fails naming the address, nothing beyond the range is written.
TEST_F(DownloadResumeTest, ARangeAnswerEndsAtItsLength) {
  ServedFile file;
  file.body = kZip;
  file.runOn = 1 << 20;
  FaultServer server(ServeFile(file));
  const std::string url = server.Url("/update.zip");
  KeepPartial(url, crypto::Sha256Hex(kZip), file.etag);
  base::Result<std::string> result = std::string();
  download(url, {crypto::Sha256Hex(kZip), static_cast<int64_t>(kZip.size())},
           result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Get \"" + url +
                "\": body runs past its announced length of 120000 bytes");
  EXPECT_LE(std::filesystem::file_size(kArchive), kZip.size());
}

// Only the file a run wrote is continued: a partial download replaced by a
// hard link (or by a file the record does not name) is removed by name,
// what it linked to is untouched, and the download starts afresh.
TEST_F(DownloadResumeTest, OnlyItsOwnFileIsContinued) {
  const std::string etag = ETag();
  const std::string sha = crypto::Sha256Hex(kZip);
  const std::string url = Nginx::Url("/update.zip");
  TempDir outside;
  const std::string victim = outside / "victim";
  const std::string victimBytes = kZip.substr(0, 24);
  for (bool recordNamesVictim : {false, true}) {
    SCOPED_TRACE(recordNamesVictim);
    logged_ = nginx_->AccessLog().size();
    KeepPartial(url, sha, etag);
    WriteFile(victim, victimBytes);
    std::filesystem::remove(kArchive);
    std::filesystem::create_hard_link(victim, kArchive);
    if (recordNamesVictim) KeepPartial(url, sha, etag, victimBytes);
    base::Result<std::string> result = std::string();
    download(url, {sha, static_cast<int64_t>(kZip.size())}, result);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(ReadFile(kArchive) == kZip);
    EXPECT_EQ(ReadFile(victim), victimBytes);
    auto log = Requests(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "");
    updater::DeleteUpdateFile(kArchive);
    std::filesystem::remove(victim);
  }
}

// Only a strong validator is kept for If-Range: a weak ETag makes the
// download not resumable; without an ETag, Last-Modified serves when the
// answer's Date is a second or more later.
TEST_F(DownloadResumeTest, OnlyStrongValidatorsAreKept) {
  const std::string sha = crypto::Sha256Hex(kZip);
  struct Case {
    const char* name;
    std::string etag, lastModified, date, kept;
  } cases[] = {
      {"strong ETag", "\"s1\"", "", "", "\"s1\""},
      {"weak ETag", "W/\"w1\"", "Tue, 15 Dec 2026 10:00:00 GMT",
       "Wed, 16 Dec 2026 10:00:00 GMT", ""},
      {"date a day later", "", "Tue, 15 Dec 2026 10:00:00 GMT",
       "Wed, 16 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
      {"date the same second", "", "Tue, 15 Dec 2026 10:00:00 GMT",
       "Tue, 15 Dec 2026 10:00:00 GMT", ""},
      {"no date", "", "Tue, 15 Dec 2026 10:00:00 GMT", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedFile file;
    file.body = kZip;
    file.etag = c.etag;
    file.lastModified = c.lastModified;
    file.date = c.date;
    file.cutAfter = kCut;
    FaultServer server(ServeFile(file));
    const std::string url = server.Url("/update.zip");
    base::Result<std::string> result = std::string();
    download(url, {sha, static_cast<int64_t>(kZip.size())}, result);
    ASSERT_FALSE(result);
    EXPECT_EQ(server.Requests()[0].find("Accept-Encoding: identity") ==
                  std::string::npos,
              false);
    if (c.kept.empty()) {
      EXPECT_FALSE(std::filesystem::exists(kRecord));
      EXPECT_FALSE(std::filesystem::exists(kArchive));
      continue;
    }
    EXPECT_NE(ReadFile(kRecord).find("validator " + c.kept + "\n"),
              std::string::npos);
    std::filesystem::remove(kArchive);
    std::filesystem::remove(kRecord);
  }
}

// A file nginx would compress (gzip on for .txt), broken off by a slow
// line: the next run's request continues it with the stored file's strong
// ETag and gets only the missing bytes.
TEST_F(DownloadResumeTest, ACompressibleArchiveResumes) {
  std::string text;
  for (int i = 0; text.size() < 400000; ++i)
    text += "line " + std::to_string(i) + "\n";
  nginx_->Put("/update.txt", text);
  const std::string url = Nginx::Url("/slow/update.txt");
  const updater::ExpectedArchive expected{crypto::Sha256Hex(text),
                                          static_cast<int64_t>(text.size())};
  http::Limits limits;
  limits.lowSpeedTime = std::chrono::milliseconds(300);
  limits.lowSpeedBytes = 1000000;
  http::SetLimitsForTest(limits);
  const size_t before = nginx_->AccessLog().size();
  base::Result<std::string> result = std::string();
  download(url, expected, result);
  http::SetLimitsForTest(http::Limits());
  ASSERT_FALSE(result);
  // nginx logs the broken request once it sees the client gone.
  nginx_->AccessLog(before + 1);
  const uint64_t kept = std::filesystem::file_size(kArchive);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, text.size());
  logged_ = nginx_->AccessLog(before + 1).size();
  download(url, expected, result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(ReadFile(kArchive) == text);
  auto log = Requests(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].acceptEncoding, "identity");
  EXPECT_EQ(log[0].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_LE(static_cast<double>(log[0].bytesSent),
            1.05 * static_cast<double>(text.size() - kept));
  std::printf("[ measure ] resumed: %lld B sent for %llu B missing\n",
              log[0].bytesSent,
              static_cast<unsigned long long>(text.size() - kept));
  updater::DeleteUpdateFile(kArchive);
}

}  // namespace
