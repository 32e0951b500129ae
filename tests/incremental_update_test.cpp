// Incremental updates end to end: releases made by quelt-publish with
// --previous, served by nginx straight, by a server that ignores ranges and
// through a caching proxy; the game folder, the record and the requests
// (nginx's access log) after each run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "release/document.h"
#include "support/bytes.h"
#include "support/net/fault_server.h"
#include "support/net/file_server.h"
#include "support/net/nginx.h"
#include "support/net/programs.h"
#include "support/tempdir.h"
#include "support/zip/forge_crc.h"
#include "zip/fetch_plan.h"
#include "zip/zip.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::AccessEntry;
using testsupport::net::Failure;
using testsupport::net::FailureText;
using testsupport::net::FaultServer;
using testsupport::net::Messages;
using testsupport::net::Native;
using testsupport::net::Nginx;
using testsupport::net::ProgramOptions;
using testsupport::net::RunProgram;
using testsupport::net::ServedFile;
using testsupport::net::ServeFile;
using testsupport::net::Tree;

// The updater's own files in the game folder, left out of tree comparisons.
const std::vector<std::string> kOwnFiles = {".version.yml",
                                            ".minecraft_update.files"};

// Where a broken incremental update keeps what it fetched.
const std::string kKept = ".minecraft_update.fetched";

// The game folder's tree without what is kept there for the next run.
std::map<std::string, std::string> WithoutKept(
    std::map<std::string, std::string> tree) {
  std::erase_if(tree, [](const auto& e) { return e.first.starts_with(kKept); });
  return tree;
}

// A location whose answers trickle (for cutting a download part way).
const std::string kSlowLocation =
    "location /slow/ { limit_rate 1m; rewrite ^/slow/(.*)$ /$1 break; }";

// Public: the case tables set up through it.
class IncrementalUpdate : public ::testing::Test {
 public:
  // Small configs, six stored 100 KB jars and a 1 MB resource, so that an
  // entry's range stands out against the archive.
  void SetUp() override {
    game = work / "game";
    stdfs::create_directories(game);
    WriteFile(tree("config/a.cfg"), "fps=60\n");
    WriteFile(tree("config/b.cfg"), "render=far\n");
    WriteFile(tree("config/c.cfg"), "sound=on\n");
    for (int i = 0; i < 6; ++i) {
      WriteFile(tree("mods/m" + std::to_string(i) + ".jar"),
                Noise(100 * 1024, i));
    }
    WriteFile(tree("resources/big.dat"), Noise(1 << 20, 99));
  }
  std::string tree(const std::string& name) const {
    return work / ("tree/" + name);
  }

  // quelt-publish release of work/tree as version n into work/rel-<n> for
  // players fetching url (after release n-1 when there is one); the folder's
  // files served at the document root.
  void publish(int n, const std::string& url) {
    const std::string out = rel(n), before = rel(n - 1);
    stdfs::remove_all(out);
    std::vector<std::string> argv = {QUELT_PUBLISH_BIN,
                                     "release",
                                     work / "tree",
                                     "--version",
                                     std::to_string(n),
                                     "--forge",
                                     "47.2.0",
                                     "--url",
                                     url,
                                     "--out",
                                     out};
    if (stdfs::exists(before)) {
      argv.insert(argv.end(), {"--previous", before});
    } else {
      argv.push_back("--first");
    }
    auto r = RunProgram(argv, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& e : stdfs::directory_iterator(out)) {
      nginx.Put("/" + e.path().filename().string(),
                ReadFile(e.path().string()));
    }
  }
  std::string rel(int n) const { return work / ("rel-" + std::to_string(n)); }
  release::MinecraftClient document(int n) const {
    auto d = release::DecodeMinecraftClient(
        ReadFile(rel(n) + "/latest-version.yml"));
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : release::MinecraftClient{};
  }
  // The archive of release n as published.
  std::string archive(int n) const {
    const std::string url = document(n).UrlUpgrade;
    return ReadFile(rel(n) + url.substr(url.rfind('/')));
  }
  zip::Directory directory(int n) const {
    const auto d = document(n);
    const std::string bytes =
        archive(n).substr(static_cast<size_t>(*d.DirectoryOffset),
                          static_cast<size_t>(*d.DirectorySize));
    auto parsed =
        zip::ParseDirectory(bytes, static_cast<uint64_t>(*d.DirectoryOffset));
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? *parsed : zip::Directory{};
  }

  // The Range headers a run fetching these entries of release n sends: the
  // central directory first, then the planned fetches in any order.
  std::vector<std::string> expectedRanges(
      int n, const std::vector<std::string>& names) const {
    const auto d = document(n);
    const zip::Directory dir = directory(n);
    std::vector<size_t> wanted;
    for (const std::string& name : names) {
      for (size_t i = 0; i < dir.entries.size(); ++i) {
        if (dir.entries[i].name == name) wanted.push_back(i);
      }
    }
    EXPECT_EQ(wanted.size(), names.size());
    auto range = [](uint64_t first, uint64_t end) {
      return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
    };
    std::vector<std::string> out = {
        range(static_cast<uint64_t>(*d.DirectoryOffset),
              static_cast<uint64_t>(*d.DirectoryOffset + *d.DirectorySize))};
    for (const zip::Fetch& f : zip::PlanFetches(dir, wanted)) {
      out.push_back(range(f.range.begin, f.range.end));
    }
    return out;
  }

  // The bytes those ranges hold.
  static uint64_t rangeBytes(const std::vector<std::string>& ranges) {
    uint64_t total = 0;
    for (const std::string& r : ranges) {
      const size_t dash = r.find('-');
      total += std::stoull(r.substr(dash + 1)) -
               std::stoull(r.substr(6, dash - 6)) + 1;
    }
    return total;
  }

  // Runs the updater on folder (the game folder when ""); its messages.
  std::vector<std::string> update(std::string folder = "") {
    if (folder.empty()) folder = game;
    auto r = RunProgram({QUELT_UPDATER_BIN, folder}, work.path());
    EXPECT_EQ(r.exitCode, 0);
    return Messages(r.err);
  }
  std::vector<std::string> installed(int n, std::string folder = "") const {
    if (folder.empty()) folder = game;
    std::vector<std::string> all = {"Using " + Native(folder) +
                                    " as path to folder."};
    if (n == 1) {
      all.push_back("no old version open " + Native(folder) +
                    "/.version.yml: " + FailureText(Failure::kNotFound));
    }
    all.insert(all.end(),
               {"A new version (" + std::to_string(n) + ") is available!",
                "Update downloaded successfully.",
                "Unpacking and updating game client...",
                "Game client updated successfully."});
    return all;
  }
  // The requests logged since the first `since`.
  std::vector<AccessEntry> requestsSince(size_t since) const {
    auto log = nginx.AccessLog(since + 1);
    return {log.begin() + static_cast<long>(since), log.end()};
  }

  // The game folder holds work/tree, a record of release n, and no
  // downloaded archive is left in the working directory.
  void expectRelease(int n, std::string folder = "") {
    if (folder.empty()) folder = game;
    EXPECT_EQ(Tree(folder, kOwnFiles), Tree(work / "tree"));
    auto record =
        release::DecodeMinecraftClient(ReadFile(folder + "/.version.yml"));
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->Version, n);
    EXPECT_FALSE(stdfs::exists(work / ".minecraft_update.zip"));
  }

  Nginx nginx{kSlowLocation};
  TempDir work;
  std::string game;
};

// Release 1 installed whole; release 2 changes a jar and a config and drops
// a jar; then the player damages a jar (same size, new times) and release 3
// changes another config. Every server gives the same end states; what
// crossed the network differs.
TEST_F(IncrementalUpdate, LaterReleasesReachTheSameTreeOnEveryServer) {
  struct Case {
    const char* name;
    std::function<std::string(int n)> url;
    // Checks the archive requests of the run to release n, which needs
    // the entries named.
    std::function<void(IncrementalUpdate& t, int n,
                       const std::vector<std::string>& names,
                       const std::vector<AccessEntry>& requests)>
        check;
  } cases[] = {
      // Each release at an address of its own, as quelt-publish requires.
      {"a server that answers ranges",
       [](int n) { return Nginx::Url("/pack-" + std::to_string(n) + ".zip"); },
       [](IncrementalUpdate& t, int n, const std::vector<std::string>& names,
          const std::vector<AccessEntry>& requests) {
         std::vector<std::string> ranges;
         long long bytes = 0;
         for (const AccessEntry& e : requests) {
           if (e.uri != "/pack-" + std::to_string(n) + ".zip") continue;
           EXPECT_EQ(e.status, 206) << e.range;
           ranges.push_back(e.range);
           bytes += e.bytesSent;
         }
         std::vector<std::string> expected = t.expectedRanges(n, names);
         ASSERT_FALSE(ranges.empty());
         EXPECT_EQ(ranges.front(), expected.front()) << "the directory first";
         std::sort(ranges.begin(), ranges.end());
         std::sort(expected.begin(), expected.end());
         EXPECT_EQ(ranges, expected);
         // The changed entries and the directory: a small part of it all.
         EXPECT_LT(bytes * 4, static_cast<long long>(t.archive(n).size()));
       }},
      {"a server that ignores ranges",
       [](int n) {
         return Nginx::Url("/norange/pack-" + std::to_string(n) + ".zip");
       },
       [](IncrementalUpdate& t, int n, const std::vector<std::string>&,
          const std::vector<AccessEntry>& requests) {
         // The answer to the directory's Range request is the whole
         // archive: it is the download, nothing is asked again.
         std::vector<AccessEntry> asked;
         for (const AccessEntry& e : requests) {
           if (e.uri == "/norange/pack-" + std::to_string(n) + ".zip")
             asked.push_back(e);
         }
         ASSERT_EQ(asked.size(), 1u);
         EXPECT_NE(asked[0].range, "");
         EXPECT_EQ(asked[0].status, 200);
         EXPECT_EQ(asked[0].bytesSent,
                   static_cast<long long>(t.archive(n).size()));
       }},
      {"a caching proxy",
       // A new address per release: a proxy keeps its slices of an address.
       [](int n) {
         return Nginx::Url("/cached/pack-" + std::to_string(n) + ".zip");
       },
       [](IncrementalUpdate&, int n, const std::vector<std::string>&,
          const std::vector<AccessEntry>& requests) {
         const std::string uri = "/cached/pack-" + std::to_string(n) + ".zip";
         int asked = 0;
         for (const AccessEntry& e : requests) {
           if (e.uri != uri) continue;
           EXPECT_NE(e.range, "") << "a whole download through the proxy";
           EXPECT_EQ(e.status, 206);
           ++asked;
         }
         EXPECT_GE(asked, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(game);
    stdfs::create_directories(game);
    for (int n : {1, 2, 3}) stdfs::remove_all(rel(n));
    SetUp();

    publish(1, c.url(1));
    EXPECT_EQ(update(), installed(1));
    expectRelease(1);

    WriteFile(tree("config/b.cfg"), "render=near\n");
    WriteFile(tree("mods/m2.jar"), Noise(100 * 1024, 102));
    stdfs::remove(tree("mods/m5.jar"));
    publish(2, c.url(2));
    EXPECT_EQ(document(2).Files, std::vector<std::string>{"mods/m5.jar"});
    size_t since = nginx.AccessLog().size();
    EXPECT_EQ(update(), installed(2));
    expectRelease(2);
    c.check(*this, 2, {"config/b.cfg", "mods/m2.jar"}, requestsSince(since));

    std::string damaged = ReadFile(game + "/mods/m4.jar");
    damaged[damaged.size() / 2] ^= 1;
    WriteFile(game + "/mods/m4.jar", damaged);
    WriteFile(tree("config/a.cfg"), "fps=144\n");
    publish(3, c.url(3));
    since = nginx.AccessLog().size();
    EXPECT_EQ(update(), installed(3));
    expectRelease(3);
    c.check(*this, 3, {"config/a.cfg", "mods/m4.jar"}, requestsSince(since));
  }
}

// Case-only renames (one in ASCII, one of a letter outside it), then the
// renamed pair dropped: a player who installs each release and one who
// skips the second land on each, incrementally and (from a server that
// ignores ranges) whole. The publisher lists the old names, and keeps them
// listed.
TEST_F(IncrementalUpdate, CaseOnlyRenamesLandForEveryPlayer) {
  const std::string skipper = work / "game-skip";
  const std::string upperZ = "mods/\xc5\xbd.jar", lowerZ = "mods/\xc5\xbe.jar";
  for (const std::string location : {"/", "/norange/"}) {
    SCOPED_TRACE(location);
    for (const std::string& folder : {game, skipper, work / "tree"})
      stdfs::remove_all(folder);
    for (int n : {1, 2, 3}) stdfs::remove_all(rel(n));
    SetUp();
    stdfs::create_directories(skipper);  // as SetUp makes game
    auto url = [&](int n) {
      return Nginx::Url(location + "pack-" + std::to_string(n) + ".zip");
    };

    WriteFile(tree("mods/Foo.jar"), Noise(50 * 1024, 7));
    WriteFile(tree(upperZ), "upper");
    publish(1, url(1));
    for (const std::string& folder : {game, skipper}) {
      EXPECT_EQ(update(folder), installed(1, folder));
      expectRelease(1, folder);
    }

    stdfs::rename(tree("mods/Foo.jar"), tree("mods/foo.jar"));
    stdfs::remove(tree(upperZ));
    WriteFile(tree(lowerZ), "lower");
    publish(2, url(2));
    EXPECT_EQ(document(2).Files,
              (std::vector<std::string>{"mods/Foo.jar", upperZ}));
    EXPECT_EQ(update(), installed(2));
    expectRelease(2);

    stdfs::remove(tree(lowerZ));
    WriteFile(tree("mods/foo.jar"), Noise(50 * 1024, 8));
    publish(3, url(3));
    EXPECT_EQ(document(3).Files,
              (std::vector<std::string>{"mods/Foo.jar", upperZ, lowerZ}));
    for (const std::string& folder : {game, skipper}) {
      EXPECT_EQ(update(folder), installed(3, folder));
      expectRelease(3, folder);
    }
  }
}

// An archive whose bytes no longer match what release 2 pinned: refused
// with the address and the entry (or the directory) named, nothing changed.
TEST_F(IncrementalUpdate, ArchiveChangedAfterTheReleaseIsRefused) {
  struct Case {
    const char* name;
    // Changes the served archive of release 2; gives what the error names.
    std::function<std::string(IncrementalUpdate& t, std::string& archive)>
        change;
  } cases[] = {
      {"an entry replaced by other bytes of the same size and CRC-32",
       [](IncrementalUpdate& t, std::string& archive) {
         zip::Entry jar;
         for (const zip::Entry& e : t.directory(2).entries) {
           if (e.name == "mods/m2.jar") jar = e;
         }
         EXPECT_EQ(jar.method, 0) << "random bytes are stored";
         const size_t header = static_cast<size_t>(jar.localHeaderOffset);
         auto u16 = [&](size_t at) {
           return static_cast<size_t>(static_cast<uint8_t>(archive[at]) |
                                      static_cast<uint8_t>(archive[at + 1])
                                          << 8);
         };
         const size_t data = header + 30 + u16(header + 26) + u16(header + 28);
         std::string forged = Noise(jar.uncompressedSize, 666);
         testsupport::zip::ForceCrc32(forged, jar.crc32);
         EXPECT_EQ(testsupport::zip::Crc32(forged), jar.crc32);
         archive.replace(data, forged.size(), forged);
         return std::string("mods/m2.jar");
       }},
      {"a changed central directory",
       [](IncrementalUpdate& t, std::string& archive) {
         // The first header's modification time: the directory still reads.
         archive[static_cast<size_t>(*t.document(2).DirectoryOffset) + 12] ^= 1;
         return std::string("central directory");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(game);
    stdfs::create_directories(game);
    for (int n : {1, 2}) stdfs::remove_all(rel(n));
    SetUp();
    publish(1, Nginx::Url("/pack-1.zip"));
    EXPECT_EQ(update(), installed(1));
    WriteFile(tree("config/b.cfg"), "render=near\n");
    WriteFile(tree("mods/m2.jar"), Noise(100 * 1024, 102));
    publish(2, Nginx::Url("/pack-2.zip"));
    const auto before = Tree(game);

    std::string served = archive(2);
    const std::string entry = c.change(*this, served);
    ASSERT_EQ(served.size(), archive(2).size());
    nginx.Put("/pack-2.zip", served);
    const auto lines = update();
    // Nothing of the refused entry or directory is kept for the next run.
    size_t index = 0;
    for (const zip::Entry& e : directory(2).entries) {
      if (e.name == entry) break;
      ++index;
    }
    const auto kept = Tree(game);
    if (entry == "central directory") {
      EXPECT_FALSE(kept.contains(kKept + "/directory"));
    } else {
      EXPECT_TRUE(kept.contains(kKept + "/directory"));
      EXPECT_FALSE(kept.contains(kKept + "/" + std::to_string(index)));
      EXPECT_FALSE(
          kept.contains(kKept + "/" + std::to_string(index) + ".part"));
    }
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "A new version (2) is available!");
    EXPECT_TRUE(lines[2].starts_with("Error: ")) << lines[2];
    EXPECT_NE(lines[2].find(Nginx::Url("/pack-2.zip")), std::string::npos)
        << lines[2];
    EXPECT_NE(lines[2].find(entry), std::string::npos) << lines[2];
    EXPECT_EQ(WithoutKept(Tree(game)), before);
    EXPECT_FALSE(stdfs::exists(work / ".minecraft_update.zip"));
  }
}

// A whole download killed at about 60% keeps what arrived; the next run
// asks for the rest only, and the archive crosses the network once.
TEST_F(IncrementalUpdate, CutDownloadIsResumedByTheNextRun) {
  publish(1, Nginx::Url("/slow/pack.zip"));
  const size_t size = archive(1).size();
  const std::string partial = work / ".minecraft_update.zip";
  {
    testsupport::net::Process run(
        ProgramOptions({QUELT_UPDATER_BIN, game}, work.path()),
        work / "cut.log");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (!(stdfs::file_size(partial, ec) >= size * 6 / 10 && !ec)) {
      ASSERT_TRUE(run.Running()) << ReadFile(work / "cut.log");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.Kill();
  }
  const size_t kept = stdfs::file_size(partial);
  ASSERT_LT(kept, size);

  EXPECT_EQ(update(), installed(1));
  expectRelease(1);
  long long bytes = 0;
  std::vector<AccessEntry> fetches;
  for (const AccessEntry& e : nginx.AccessLog()) {
    if (e.uri != "/slow/pack.zip") continue;
    fetches.push_back(e);
    bytes += e.bytesSent;
  }
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0].range, "");
  EXPECT_EQ(fetches[1].status, 206);
  EXPECT_NE(fetches[1].ifRange, "");
  // What the kill cut off in flight is all that crossed twice.
  EXPECT_GE(bytes, static_cast<long long>(size));
  EXPECT_LE(bytes, static_cast<long long>(size + size / 20));
}

// A line that breaks every N bytes: each run keeps what it fetched, so the
// update lands in at most ceil(changed bytes / N) + 1 runs, and no byte is
// fetched twice.
TEST_F(IncrementalUpdate, ALineThatBreaksEveryNBytesStillLands) {
  ServedFile file;
  FaultServer server(
      [&file](const std::string& head) { return ServeFile(file)(head); });
  // The server serves the one file it holds at any address; each release
  // has an address of its own.
  publish(1, server.Url("/pack-1.zip"));
  file.body = archive(1);
  EXPECT_EQ(update(), installed(1));

  WriteFile(tree("resources/big.dat"), Noise(1 << 20, 98));
  WriteFile(tree("mods/m2.jar"), Noise(100 * 1024, 102));
  WriteFile(tree("config/b.cfg"), "render=near\n");
  publish(2, server.Url("/pack-2.zip"));
  file.body = archive(2);
  const uint64_t changed = rangeBytes(
      expectedRanges(2, {"resources/big.dat", "mods/m2.jar", "config/b.cfg"}));
  const uint64_t n = 256 * 1024;
  file.cutAfter = n;
  *file.bodyBytes = 0;
  int runs = 0;
  std::vector<std::string> lines;
  for (; runs < 20; ++runs) {
    lines = update();
    if (lines.size() == 5 &&
        lines.back() == "Game client updated successfully.")
      break;
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[2], "Error: unexpected EOF");
  }
  ++runs;
  EXPECT_EQ(lines, installed(2));
  expectRelease(2);
  EXPECT_LE(static_cast<uint64_t>(runs), (changed + n - 1) / n + 1);
  EXPECT_LE(file.bodyBytes->load(), changed);
  EXPECT_FALSE(stdfs::exists(game + "/" + kKept));
  std::printf("[ measure ] breaks every %llu B: %d runs, %llu of %llu B\n",
              static_cast<unsigned long long>(n), runs,
              static_cast<unsigned long long>(file.bodyBytes->load()),
              static_cast<unsigned long long>(changed));
}

// A window closed while the changed entries arrive: the next run fetches
// only what the first did not keep.
TEST_F(IncrementalUpdate, AClosedWindowCostsTheNextRunOnlyWhatIsMissing) {
  publish(1, Nginx::Url("/slow/pack-1.zip"));
  EXPECT_EQ(update(), installed(1));
  WriteFile(tree("resources/big.dat"), Noise(1 << 20, 98));
  WriteFile(tree("mods/m2.jar"), Noise(100 * 1024, 102));
  publish(2, Nginx::Url("/slow/pack-2.zip"));
  const uint64_t changed =
      rangeBytes(expectedRanges(2, {"resources/big.dat", "mods/m2.jar"}));
  const size_t since = nginx.AccessLog().size();
  {
    testsupport::net::RunOptions options;
    options.argv = {QUELT_UPDATER_BIN, game};
    options.env = {{"SSL_CERT_FILE", testsupport::net::TestCerts().caFile},
                   {"HTTPS_PROXY", std::nullopt},
                   {"https_proxy", std::nullopt}};
    options.cwd = work.path();
    testsupport::net::Process run(options, work / "cut.log");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Killed once a good part of the changed bytes is kept.
    auto keptBytes = [&] {
      uint64_t total = 0;
      std::error_code ec;
      for (const auto& e : stdfs::directory_iterator(game + "/" + kKept, ec)) {
        if (e.path().extension() == ".part") total += e.file_size(ec);
      }
      return total;
    };
    while (keptBytes() < changed / 2) {
      ASSERT_TRUE(run.Running()) << ReadFile(work / "cut.log");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.Kill();
  }
  EXPECT_EQ(update(), installed(2));
  expectRelease(2);
  EXPECT_FALSE(stdfs::exists(game + "/" + kKept));
  long long bytes = 0;
  bool continued = false;
  for (const AccessEntry& e : requestsSince(since)) {
    if (e.uri != "/slow/pack-2.zip") continue;
    bytes += e.bytesSent;
    continued |= !e.ifRange.empty();
  }
  EXPECT_TRUE(continued);
  // What the kill cut off in flight is all that crossed twice. That is the
  // bytes on their way at the kill (socket and write buffers, and whatever
  // arrived while a busy machine let the test see the threshold late: 64 KiB
  // beyond 5% was seen with both cores busy); fetching any kept part again
  // from its start would cost more than a quarter, as the parts held half
  // of the changed bytes when the run was killed.
  EXPECT_GE(bytes, static_cast<long long>(changed));
  EXPECT_LE(bytes, static_cast<long long>(changed + changed / 4));
  std::printf("[ measure ] closed window: %lld B for %llu B changed\n", bytes,
              static_cast<unsigned long long>(changed));
}

}  // namespace
