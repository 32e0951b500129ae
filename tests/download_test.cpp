#include "updater/download.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "http/testing.h"
#include "platform/term.h"
#include "support/bytes.h"
#include "support/net/certs.h"
#include "support/net/fault_server.h"
#include "support/net/nginx.h"
#include "support/stderr_capture.h"
#include "support/tempdir.h"

namespace {

using testsupport::Noise;
using testsupport::TempDir;
using testsupport::net::FaultServer;
using testsupport::net::Nginx;

const std::string kArchive = ".minecraft_update.zip";
const std::string kDesc = "Downloading update...";
const std::string kSuccessLine =
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Update downloaded successfully\.\n)";

using testsupport::StderrCapture;

struct Outcome {
  base::Result<std::string> result;
  std::string console;  // what standard error received
};

Outcome download(const std::string& url,
                 const updater::ExpectedArchive& expected = {}) {
  StderrCapture capture;
  auto result = updater::DownloadUpdate(url, expected);
  return {std::move(result), capture.Stop()};
}

// The display's first line in known-length mode, for its counts part.
std::string firstKnownLine(const std::string& counts,
                           int columns = platform::term::StdoutColumns()) {
  int bar = columns - 21 - 10 - 4 - static_cast<int>(counts.size()) - 4;
  return "\r" + kDesc + "   0% |" +
         std::string(static_cast<size_t>(std::max(bar, 0)), ' ') + "| " +
         counts + " [0s:0s]";
}

const std::string kFirstUnknownLine = "\r⠋ " + kDesc + " ( 0 B) [0s] ";

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::net::TrustTestCertsDirectly();
    dir.Enter();
  }
  TempDir dir;
};

TEST_F(DownloadTest, KnownLengthOverHttp2AndHttp11) {
  Nginx nginx;
  const std::string body = Noise(300000, 1);
  nginx.Put("/update.zip", body);
  for (const std::string& url :
       {Nginx::Url("/update.zip"), Nginx::HttpUrl("/update.zip")}) {
    SCOPED_TRACE(url);
    Outcome out = download(url);
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(*out.result, kArchive);
    EXPECT_EQ(testsupport::ReadFile(kArchive), body);
    EXPECT_TRUE(startsWith(out.console, firstKnownLine("( 0 B/300 kB)")))
        << out.console;
    // The final line with the overall rate and no times, a line feed, and
    // the success line on a line of its own.
    EXPECT_TRUE(std::regex_search(
        out.console,
        std::regex(
            R"(\r)" +
            std::string("Downloading update\\.\\.\\. 100% \\|(?:█)+\\| ") +
            R"(\(300/300 kB, +[0-9.]+ [kMG]?B/s\)\n)" + kSuccessLine + "$")))
        << out.console;
    EXPECT_EQ(std::count(out.console.begin(), out.console.end(), '\n'), 2);
  }
}

TEST_F(DownloadTest, BarFollowsTheWidthOfStandardOutputNotStandardError) {
  Nginx nginx;
  nginx.Put("/update.zip", Noise(1000, 1));
  // Standard error goes to a file throughout; standard output is a 100-column
  // terminal, then a file (80 columns).
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    int master = -1, target = -1;
    std::FILE* file = nullptr;
    if (terminal) {
      struct winsize size {};
      size.ws_row = 24;
      size.ws_col = 100;
      ASSERT_EQ(::openpty(&master, &target, nullptr, nullptr, &size), 0);
    } else {
      file = std::tmpfile();
      target = ::fileno(file);
    }
    std::fflush(stdout);
    int saved = ::dup(1);
    ::dup2(target, 1);
    Outcome out = download(Nginx::Url("/update.zip"));
    ::dup2(saved, 1);
    ::close(saved);
    if (terminal) {
      ::close(target);
      ::close(master);
    } else {
      std::fclose(file);
    }
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_TRUE(startsWith(
        out.console, firstKnownLine("( 0 B/1.0 kB)", terminal ? 100 : 80)))
        << out.console;
  }
}

// The archive is asked for as stored: a file the server would compress
// comes with its length, and its validator is the stored file's.
TEST_F(DownloadTest, TheArchiveIsAskedForAsStored) {
  Nginx nginx;
  std::string text;
  for (int i = 0; text.size() < 200000; ++i)
    text += "line " + std::to_string(i) + "\n";
  nginx.Put("/update.txt", text);  // gzip-compressed to clients that accept it
  Outcome out = download(Nginx::Url("/update.txt"));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(testsupport::ReadFile(kArchive) == text);
  auto log = nginx.AccessLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.back().acceptEncoding, "identity");
  EXPECT_EQ(log.back().bytesSent, static_cast<long long>(text.size()));
  EXPECT_TRUE(startsWith(out.console, firstKnownLine("( 0 B/200 kB)")))
      << out.console;
}

// Without an announced length the line still ends: with the document's
// size the bar runs to 100%, without it the spinner's line is ended when
// the download is over.
TEST_F(DownloadTest, TheProgressLineEndsWithoutAnAnnouncedLength) {
  FaultServer chunked(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nPK\x03\r\n5\r\n\x04rest\r\n0\r\n\r\n");
  const std::string body("PK\x03\x04rest");
  {
    Outcome out = download(chunked.Url("/update.zip"));
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(testsupport::ReadFile(kArchive), body);
    EXPECT_TRUE(startsWith(out.console, kFirstUnknownLine)) << out.console;
    EXPECT_TRUE(std::regex_search(
        out.console, std::regex(R"(\[\d+s\] \n)" + kSuccessLine + "$")))
        << out.console;
    EXPECT_EQ(std::count(out.console.begin(), out.console.end(), '\n'), 2);
  }
  {
    Outcome out = download(chunked.Url("/update.zip"),
                           {"", static_cast<int64_t>(body.size())});
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_TRUE(startsWith(out.console, firstKnownLine("( 0/ 8 B)")))
        << out.console;
    EXPECT_TRUE(std::regex_search(
        out.console, std::regex(R"( 100% \|(█)+\| \( 8/ 8 B[^)]*\)\n)" +
                                kSuccessLine + "$")))
        << out.console;
    EXPECT_EQ(std::count(out.console.begin(), out.console.end(), '\n'), 2);
  }
}

TEST_F(DownloadTest, ZeroLengthCompletesAtOnceAndErrorPagesAreStored) {
  Nginx nginx;
  nginx.Put("/empty.zip", "");
  Outcome empty = download(Nginx::Url("/empty.zip"));
  ASSERT_TRUE(empty.result) << empty.result.error().message();
  EXPECT_EQ(testsupport::ReadFile(kArchive), "");
  const std::string line = firstKnownLine("( 0/ 0 B)") + "\n";
  EXPECT_TRUE(startsWith(empty.console, line)) << empty.console;
  EXPECT_TRUE(std::regex_match(
      empty.console.substr(std::min(line.size(), empty.console.size())),
      std::regex(kSuccessLine)))
      << empty.console;

  // An error answer is a failure: nothing drawn, nothing stored (the
  // earlier archive is as it was).
  Outcome page = download(Nginx::Url("/status/404"));
  ASSERT_FALSE(page.result);
  EXPECT_EQ(page.result.error().message(),
            "Get \"" + Nginx::Url("/status/404") +
                "\": unexpected status 404 Not Found");
  EXPECT_EQ(page.console, "");
  EXPECT_EQ(testsupport::ReadFile(kArchive), "");
}

// The archive is always a new file: an old one is replaced, and a link
// planted at its name is replaced too, never written through.
TEST_F(DownloadTest, ArchiveIsCreatedAfresh) {
  Nginx nginx;
  nginx.Put("/update.zip", "new");
  testsupport::WriteFile(dir / kArchive, std::string(100000, 'x'));
  Outcome out = download(Nginx::Url("/update.zip"));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(testsupport::ReadFile(kArchive), "new");

  std::filesystem::remove(kArchive);
  testsupport::WriteFile(dir / "victim", "keep me");
  std::filesystem::create_symlink(dir / "victim", kArchive);
  out = download(Nginx::Url("/update.zip"));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_FALSE(std::filesystem::is_symlink(kArchive));
  EXPECT_EQ(testsupport::ReadFile(kArchive), "new");
  EXPECT_EQ(testsupport::ReadFile(dir / "victim"), "keep me");
}

TEST_F(DownloadTest, ConnectionCutBeforeTheAnnouncedLength) {
  const std::string part = Noise(40000, 1);
  FaultServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                     part);
  Outcome out = download(server.Url("/update.zip"));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "unexpected EOF");
  EXPECT_FALSE(std::filesystem::exists(kArchive));  // nothing partial stays
  EXPECT_TRUE(startsWith(out.console, firstKnownLine("( 0 B/100 kB)")))
      << out.console;
  // The line is ended, so the error line starts on its own.
  EXPECT_EQ(out.console.find('\n'), out.console.size() - 1) << out.console;
}

TEST_F(DownloadTest,
       StalledBodyFailsAfterTheStallBoundDrawingNothingMeanwhile) {
  http::Limits limits;
  limits.stall = std::chrono::milliseconds(500);
  http::SetLimitsForTest(limits);
  const std::string part = Noise(1000, 1);
  FaultServer server(
      {FaultServer::Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"),
       FaultServer::Pause(100), FaultServer::Send(part), FaultServer::Stall()});
  Outcome out = download(server.Url("/update.zip"));
  http::SetLimitsForTest(http::Limits());
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(),
            "stalled: no data received for 500 ms");
  EXPECT_FALSE(std::filesystem::exists(kArchive));
  // The first line and the one for the chunk; nothing while it stalled.
  size_t lines = 0;
  for (size_t at = 0; (at = out.console.find(kDesc, at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 3u) << out.console;  // and the last one, when it ended
  EXPECT_EQ(out.console.find('\n'), out.console.size() - 1) << out.console;
}

TEST_F(DownloadTest, FailuresBeforeTheBodyCreateAndDrawNothing) {
  Nginx nginx;
  nginx.Put("/update.zip", "PK");
  struct Case {
    const char* name;
    std::string url;
    bool folderAtArchive;
    std::string error;
  } cases[] = {
      {"empty address", "", false, R"(Get "": unsupported protocol scheme "")"},
      {"folder in the way", Nginx::Url("/update.zip"), true,
       "open .minecraft_update.zip: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    cwd.Enter();
    if (c.folderAtArchive) std::filesystem::create_directory(kArchive);
    Outcome out = download(c.url);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), c.error);
    EXPECT_EQ(out.console, "");
    EXPECT_EQ(std::filesystem::exists(kArchive), c.folderAtArchive);
  }
}

TEST_F(DownloadTest, WriteFailureStopsTheCopyBeforeTheBytesAreCounted) {
  Nginx nginx;
  struct Case {
    size_t size;
    std::string counts;
  } cases[] = {
      // Fails on the write after the body ended: had the bytes been counted
      // first, the final line would show.
      {1000, "( 0 B/1.0 kB)"},
      // Fails while the body is still coming, and stops it.
      {1000000, "( 0 B/1.0 MB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir cwd;
    cwd.Enter();
    nginx.Put("/update.zip", Noise(c.size, 1));
    // A file size limit makes the writes fail, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Outcome out = download(Nginx::Url("/update.zip"));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(),
              "write .minecraft_update.zip: File too large");
    // Only the first line: what ends it after the failure cannot be
    // written to the captured console, which the size limit holds too.
    EXPECT_TRUE(startsWith(out.console, firstKnownLine(c.counts)))
        << out.console;
    EXPECT_EQ(out.console.find("100%"), std::string::npos) << out.console;
    EXPECT_FALSE(std::filesystem::exists(kArchive));
  }
}

TEST(DeleteUpdateFile, RemovesTheFileOrSaysWhyNot) {
  std::vector<std::string> lines;
  base::log::SetSink(
      [&](std::string_view line) { lines.emplace_back(line.substr(20)); });
  TempDir dir;
  testsupport::WriteFile(dir / kArchive, "PK");
  updater::DeleteUpdateFile(dir / kArchive);
  EXPECT_FALSE(std::filesystem::exists(dir / kArchive));
  EXPECT_TRUE(lines.empty());

  updater::DeleteUpdateFile(dir / kArchive);
  base::log::SetSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Error removing old update file: remove " +
                       (dir / kArchive) + ": No such file or directory\n"});
}

}  // namespace
