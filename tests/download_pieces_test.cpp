// A pinned archive fetched in pieces over several connections: the file it
// assembles, what crosses the network (nginx's access log, the fault
// server's counts), the faults of single pieces, the fallbacks for servers
// that do not answer ranges, and a later run that fetches only the holes.
#include "updater/download_pieces.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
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
using testsupport::net::AccessEntry;
using testsupport::net::FaultServer;
using testsupport::net::Nginx;
using testsupport::net::ServedFile;
using testsupport::net::ServeFile;

const std::string kArchive = ".minecraft_update.zip";
const std::string kRecord = ".minecraft_update.zip.resume";
constexpr uint64_t kPiece = 64 * 1024;
// Nineteen and a bit pieces.
const std::string kZip = Noise(19 * kPiece + 4321, 28);

const updater::ExpectedArchive kExpected{crypto::Sha256Hex(kZip),
                                         static_cast<int64_t>(kZip.size())};

// Runs the download with standard error captured; the console text.
std::string download(const std::string& url, base::Result<std::string>& result,
                     updater::ArchiveSink* sink = nullptr) {
  testsupport::StderrCapture capture;
  result = updater::DownloadUpdate(url, kExpected, sink);
  return capture.Stop();
}

// What the download hands on as the archive grows, in order.
struct SeenBytes : updater::ArchiveSink {
  void OnStart(int64_t announced) override { length = announced; }
  void OnWritten(std::string_view bytes) override { seen.append(bytes); }
  int64_t length = -2;
  std::string seen;
};

// "bytes=a-b" as the pair; nothing for anything else.
std::optional<std::pair<uint64_t, uint64_t>> parseRange(const std::string& r) {
  unsigned long long a = 0, b = 0;
  if (std::sscanf(r.c_str(), "bytes=%llu-%llu", &a, &b) != 2)
    return std::nullopt;
  return std::make_pair(a, b);
}

// The value of a header in a request head, "" when absent.
std::string header(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The spans the record names complete ("done a-b c-d").
std::vector<std::pair<uint64_t, uint64_t>> doneSpans(
    const std::string& record) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  const size_t done = record.find("\ndone ");
  if (done == std::string::npos) return spans;
  std::string list = record.substr(done + 6);
  list = list.substr(0, list.find('\n'));
  for (size_t at = 0; at < list.size();) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(list.c_str() + at, "%llu-%llu", &a, &b) != 2) break;
    spans.emplace_back(a, b);
    at = list.find(' ', at);
    if (at == std::string::npos) break;
    ++at;
  }
  return spans;
}

// Waits until the server has seen the last request of a run that ended (a
// request head may still be on its way when the client returns).
void settle(const FaultServer& server) {
  size_t seen = server.Requests().size();
  for (int quiet = 0, i = 0; quiet < 5 && i < 100; ++i) {
    ::usleep(50000);
    const size_t now = server.Requests().size();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
}

class DownloadPiecesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::net::TrustTestCertsDirectly();
    // /slow/: each answer at 4 MB/s, so that pieces overlap.
    nginx_ = new Nginx(
        "    location /slow/ {\n"
        "      rewrite ^/slow/(.*)$ /$1 break;\n"
        "      limit_rate 4m;\n"
        "    }\n");
    nginx_->Put("/update.zip", kZip);
    updater::SetPieceSizeForTest(kPiece);
  }
  static void TearDownTestSuite() {
    updater::SetPieceSizeForTest(0);
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nginx_, nullptr);
    dir_.Enter();
    logged_ = nginx_->AccessLog().size();
  }
  void TearDown() override { http::SetLimitsForTest(http::Limits()); }
  // The requests since the test (or the last call) began.
  std::vector<AccessEntry> Requests(size_t atLeast) {
    auto all = nginx_->AccessLog(logged_ + atLeast);
    std::vector<AccessEntry> since(all.begin() + static_cast<long>(logged_),
                                   all.end());
    logged_ = all.size();
    return since;
  }

  static Nginx* nginx_;
  TempDir dir_;
  size_t logged_ = 0;
};
Nginx* DownloadPiecesTest::nginx_ = nullptr;

// From nginx over HTTP/2: every byte once, each piece a range with the
// file's ETag after the first, on more than one connection (HTTP/1.1: the
// fault server's cases below).
TEST_F(DownloadPiecesTest, PiecesMakeTheArchiveByteForByte) {
  {
    const std::string url = Nginx::Url("/slow/update.zip");
    base::Result<std::string> result = std::string();
    SeenBytes sink;
    const std::string console = download(url, result, &sink);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(ReadFile(kArchive) == kZip);
    // Early staging saw the archive from its first byte to its last, once.
    EXPECT_EQ(sink.length, static_cast<int64_t>(kZip.size()));
    EXPECT_TRUE(sink.seen == kZip) << sink.seen.size();
    EXPECT_NE(console.find("100% |"), std::string::npos) << console;
    EXPECT_NE(console.find("Update downloaded successfully."),
              std::string::npos);
    // Pieces in order, from an eighth of one to smaller ones at the end:
    // the log is complete once their bytes add up.
    std::vector<AccessEntry> log;
    long long logged = 0;
    for (int i = 0; i < 100 && logged < static_cast<long long>(kZip.size());
         ++i) {
      for (const AccessEntry& e : Requests(1)) {
        log.push_back(e);
        logged += e.bytesSent;
      }
    }
    ASSERT_GE(log.size(), 3u);
    std::set<int> connections;
    std::map<uint64_t, uint64_t> asked;
    long long sent = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].status, 206);
      // The first request learns the validator; the others carry it.
      if (i == 0)
        EXPECT_EQ(log[i].ifRange, "");
      else
        EXPECT_EQ(log[i].ifRange, log[1].ifRange);
      auto range = parseRange(log[i].range);
      ASSERT_TRUE(range) << log[i].range;
      asked[range->first] = range->second;
      connections.insert(log[i].connection);
      sent += log[i].bytesSent;
    }
    EXPECT_EQ(sent, static_cast<long long>(kZip.size()));
    uint64_t next = 0;
    for (const auto& [first, last] : asked) {
      EXPECT_EQ(first, next);
      next = last + 1;
    }
    EXPECT_EQ(next, kZip.size());
    EXPECT_GE(connections.size(), 2u);
    EXPECT_NE(log[1].ifRange, "");
    updater::DeleteUpdateFile(kArchive);
  }
}

// A server that ignores ranges answers the first piece with the whole
// file: that answer is the download, nothing is asked twice.
TEST_F(DownloadPiecesTest, AServerWithoutRangesIsReadOnce) {
  base::Result<std::string> result = std::string();
  download(Nginx::Url("/norange/update.zip"), result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(ReadFile(kArchive) == kZip);
  auto log = Requests(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].bytesSent, static_cast<long long>(kZip.size()));
}

// The pieces write into a file of their own: a link planted at the
// archive's name is replaced, never written through; a disk that fills (a
// file size limit here) fails the download with the write's error and
// leaves neither the archive nor its record.
TEST_F(DownloadPiecesTest, WritesOnlyAFileOfItsOwn) {
  testsupport::WriteFile(dir_ / "victim", "keep me");
  std::filesystem::create_symlink(dir_ / "victim", kArchive);
  base::Result<std::string> result = std::string();
  download(Nginx::Url("/update.zip"), result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(std::filesystem::is_symlink(kArchive));
  EXPECT_TRUE(ReadFile(kArchive) == kZip);
  EXPECT_EQ(ReadFile(dir_ / "victim"), "keep me");
  updater::DeleteUpdateFile(kArchive);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 5 * kPiece;  // full in the middle of the download
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  download(Nginx::Url("/update.zip"), result);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "write .minecraft_update.zip: File too large");
  EXPECT_FALSE(std::filesystem::exists(kArchive));
  EXPECT_FALSE(std::filesystem::exists(kRecord));
}

// The fault server's file, bent once: the piece that holds byte kBent
// answered with another range, cut short or stalled; or the third request (on a
// second connection while another is served) refused as busy.
struct Bend {
  const char* name;
  enum Kind { kOtherRange, kCut, kStall, kBusy503, kBusy429, kRangesStop } kind;
};
constexpr uint64_t kBent = 5 * kPiece;

FaultServer::Responder bent(const ServedFile& file, Bend::Kind kind) {
  auto plain = ServeFile(file);
  auto requests = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [=](const std::string& head) {
    auto range = parseRange(header(head, "Range"));
    const int request = ++*requests;
    if (kind == Bend::kBusy503 || kind == Bend::kBusy429) {
      if (request != 3) return plain(head);
      return std::vector<FaultServer::Step>{FaultServer::Send(
          std::string("HTTP/1.1 ") +
          (kind == Bend::kBusy503 ? "503 Busy" : "429 Too Many") +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")};
    }
    if (kind == Bend::kRangesStop) {
      // From the third request on, every answer is the whole file.
      ServedFile whole = file;
      whole.ranges = request < 3;
      return ServeFile(whole)(head);
    }
    if (!range || range->first > kBent || range->second < kBent ||
        done->exchange(true))
      return plain(head);
    const uint64_t length = range->second - range->first + 1;
    if (kind == Bend::kOtherRange) {
      // As many bytes from the start of the file.
      const std::string body = file.body.substr(0, length);
      *file.bodyBytes += body.size();
      return std::vector<FaultServer::Step>{FaultServer::Send(
          "HTTP/1.1 206 Partial Content\r\nETag: " + file.etag +
          "\r\nContent-Range: bytes 0-" + std::to_string(length - 1) + "/" +
          std::to_string(file.body.size()) + "\r\nContent-Length: " +
          std::to_string(length) + "\r\nConnection: close\r\n\r\n" + body)};
    }
    ServedFile once = file;
    once.cutAfter = length / 2;
    auto steps = ServeFile(once)(head);
    if (kind == Bend::kStall) steps.push_back(FaultServer::Stall());
    return steps;
  };
}

TEST_F(DownloadPiecesTest, OneBadPieceCostsOnlyItself) {
  const Bend cases[] = {
      {"answered with another range", Bend::kOtherRange},
      {"cut short", Bend::kCut},
      {"never ending", Bend::kStall},
      {"503 on an extra connection", Bend::kBusy503},
      {"429 on an extra connection", Bend::kBusy429},
      {"ranges no longer served", Bend::kRangesStop},
  };
  http::Limits limits;
  limits.stall = std::chrono::milliseconds(500);
  http::SetLimitsForTest(limits);
  for (const Bend& c : cases) {
    SCOPED_TRACE(c.name);
    ServedFile file;
    file.body = kZip;
    // Slow enough that pieces overlap.
    file.piece = 16 * 1024;
    file.pauseMs = 5;
    FaultServer server(bent(file, c.kind), testsupport::net::kFaultPort, true);
    base::Result<std::string> result = std::string();
    const std::string console = download(server.Url("/update.zip"), result);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(ReadFile(kArchive) == kZip);
    // Only the bent piece (and for another range, the pieces in flight
    // when the download went on over one connection) came twice. (The
    // server counts the whole bodies it answers pieces with once ranges
    // stop, though the download drops them at their heads.)
    if (c.kind != Bend::kRangesStop) {
      EXPECT_LE(*file.bodyBytes, kZip.size() + 8 * kPiece);
    }
    // However the download went on, the display kept to its one line.
    const std::string shown = console.substr(0, console.find("Update "));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << console;
    std::printf("[ measure ] %s: %llu body bytes for %zu, %zu requests\n",
                c.name, static_cast<unsigned long long>(*file.bodyBytes),
                kZip.size(), server.Requests().size());
    updater::DeleteUpdateFile(kArchive);
  }
}

// A server that keeps the first connection open and refuses every later
// one: the pieces go on over that one, every byte once.
TEST_F(DownloadPiecesTest, ConnectionsRefusedAfterTheFirstLeaveOne) {
  ServedFile file;
  file.body = kZip;
  file.keepAlive = true;
  http::CloseIdleConnections();
  FaultServer server(ServeFile(file), testsupport::net::kFaultPort, true);
  server.ServeOnlyFirstConnection();
  base::Result<std::string> result = std::string();
  download(server.Url("/update.zip"), result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(ReadFile(kArchive) == kZip);
  EXPECT_EQ(*file.bodyBytes, kZip.size());
  EXPECT_GE(server.Requests().size(), 3u);
  updater::DeleteUpdateFile(kArchive);
}

// Every piece from the tenth on breaks off: the download fails, the record
// names the spans complete, and the next run asks only for the rest.
TEST_F(DownloadPiecesTest, ALaterRunFetchesOnlyTheHoles) {
  ServedFile file;
  file.body = kZip;
  file.piece = 16 * 1024;
  file.pauseMs = 2;
  auto broken = std::make_shared<std::atomic<bool>>(true);
  auto plain = ServeFile(file);
  ServedFile cut = file;
  cut.cutAfter = 1024;
  auto cutting = ServeFile(cut);
  FaultServer server(
      [=](const std::string& head) {
        auto range = parseRange(header(head, "Range"));
        // While broken, every answer from the tenth piece on breaks off.
        if (*broken && range && range->first >= 10 * kPiece)
          return cutting(head);
        return plain(head);
      },
      testsupport::net::kFaultPort, true);
  const std::string url = server.Url("/update.zip");
  base::Result<std::string> result = std::string();
  download(url, result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unexpected EOF");
  // Complete spans, each one's bytes the archive's.
  const auto spans = doneSpans(ReadFile(kRecord));
  EXPECT_GE(spans.size(), 1u) << ReadFile(kRecord);
  const std::string kept = ReadFile(kArchive);
  uint64_t have = 0;
  for (const auto& [a, b] : spans) {
    ASSERT_LT(b, kept.size());
    EXPECT_TRUE(kept.substr(a, b - a + 1) == kZip.substr(a, b - a + 1));
    have += b - a + 1;
  }
  const uint64_t missing = kZip.size() - have;

  *broken = false;
  settle(server);
  const auto before = server.Requests().size();
  const uint64_t sentBefore = *file.bodyBytes;
  const std::string console = download(url, result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(ReadFile(kArchive) == kZip);
  const uint64_t sent = *file.bodyBytes - sentBefore;
  EXPECT_LE(static_cast<double>(sent), 1.05 * static_cast<double>(missing));
  std::printf("[ measure ] holes: %llu body bytes for %llu missing\n",
              static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(missing));
  const auto heads = server.Requests();
  for (size_t i = before; i < heads.size(); ++i)
    EXPECT_EQ(header(heads[i], "If-Range"), file.etag) << heads[i];
  updater::DeleteUpdateFile(kArchive);
}

// Spans a record names complete, with holes between them, are not asked
// again: the requests cover exactly the holes, each with If-Range.
TEST_F(DownloadPiecesTest, KeptSpansAreNotAskedAgain) {
  ServedFile file;
  file.body = kZip;
  FaultServer server(ServeFile(file), testsupport::net::kFaultPort, true);
  const std::string url = server.Url("/update.zip");
  const std::vector<std::pair<uint64_t, uint64_t>> spans = {
      {0, 3 * kPiece - 1},
      {5 * kPiece + 7, 7 * kPiece},
      {12 * kPiece, 13 * kPiece}};
  std::string kept(spans.back().second + 1, '\0');
  std::string done = "done";
  uint64_t have = 0;
  for (const auto& [a, b] : spans) {
    kept.replace(a, b - a + 1, kZip.substr(a, b - a + 1));
    done += " " + std::to_string(a) + "-" + std::to_string(b);
    have += b - a + 1;
  }
  const std::string here = std::filesystem::current_path().string() + "/";
  testsupport::WriteFile(here + kArchive, kept);
  struct stat st {};
  ASSERT_EQ(::stat(kArchive.c_str(), &st), 0);
  testsupport::WriteFile(here + kRecord,
                         "url " + url + "\nsha256 " + kExpected.sha256 +
                             "\nsize " + std::to_string(kZip.size()) +
                             "\nvalidator " + file.etag + "\nfile " +
                             std::to_string(st.st_dev) + " " +
                             std::to_string(st.st_ino) + "\n" + done + "\n");
  base::Result<std::string> result = std::string();
  const std::string console = download(url, result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(ReadFile(kArchive) == kZip);
  EXPECT_EQ(*file.bodyBytes, kZip.size() - have);
  std::map<uint64_t, uint64_t> asked;
  for (const std::string& head : server.Requests()) {
    EXPECT_EQ(header(head, "If-Range"), file.etag);
    auto range = parseRange(header(head, "Range"));
    ASSERT_TRUE(range) << head;
    asked[range->first] = range->second;
  }
  // Merged, the ranges asked are the holes.
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  for (const auto& [a, b] : asked) {
    if (!holes.empty() && holes.back().second + 1 == a)
      holes.back().second = b;
    else
      holes.emplace_back(a, b);
  }
  EXPECT_EQ(holes, (std::vector<std::pair<uint64_t, uint64_t>>{
                       {3 * kPiece, 5 * kPiece + 6},
                       {7 * kPiece + 1, 12 * kPiece - 1},
                       {13 * kPiece + 1, kZip.size() - 1}}));
  // The bar starts at what was kept.
  EXPECT_EQ(console.find("  0% |"), std::string::npos) << console;
  updater::DeleteUpdateFile(kArchive);
}

// A run killed mid-download leaves the record of the pieces complete so
// far; the next run asks only for the rest.
TEST_F(DownloadPiecesTest, AKilledDownloadGoesOnWithTheRest) {
  ServedFile file;
  file.body = kZip;
  file.piece = 16 * 1024;
  file.pauseMs = 20;
  FaultServer server(ServeFile(file), testsupport::net::kFaultPort, true);
  const std::string url = server.Url("/update.zip");
  // The child makes its own connections.
  http::CloseIdleConnections();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::freopen("/dev/null", "w", stderr);
    (void)updater::DownloadUpdate(url, kExpected);
    ::_exit(0);
  }
  // Killed once the record names a hole, or a third of the archive.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (int i = 0; i < 1000; ++i) {
    ::usleep(10000);
    spans =
        std::filesystem::exists(kRecord) ? doneSpans(ReadFile(kRecord)) : spans;
    if (spans.size() >= 2 ||
        (!spans.empty() && spans[0].second > kZip.size() / 3))
      break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  spans = doneSpans(ReadFile(kRecord));
  ASSERT_FALSE(spans.empty());
  uint64_t have = 0;
  for (const auto& [a, b] : spans) have += b - a + 1;
  ASSERT_LT(have, kZip.size());
  const uint64_t missing = kZip.size() - have;

  settle(server);
  const uint64_t sentBefore = *file.bodyBytes;
  base::Result<std::string> result = std::string();
  download(url, result);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(ReadFile(kArchive) == kZip);
  const uint64_t sent = *file.bodyBytes - sentBefore;
  EXPECT_LE(static_cast<double>(sent), 1.05 * static_cast<double>(missing));
  std::printf(
      "[ measure ] killed, %zu spans: %llu body bytes for %llu missing\n",
      spans.size(), static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(missing));
  updater::DeleteUpdateFile(kArchive);
}

}  // namespace
