// Whole runs of the built quelt-updater against nginx: a player's game
// folder goes through updates, failures and retries, and the test checks the
// lines, the tree, the version record's bytes and the archive's fate.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "support/bytes.h"
#include "support/net/certs.h"
#include "support/net/fault_server.h"
#include "support/net/nginx.h"
#include "support/net/process.h"
#include "support/net/programs.h"
#include "support/net/target.h"
#include "support/tempdir.h"
#include "support/tree.h"
#include "support/zip/directory_edit.h"
#include "support/zip/zip_writer.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::Snapshot;
using testsupport::SnapshotOf;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::Failure;
using testsupport::net::FailureText;
using testsupport::net::FaultServer;
using testsupport::net::Native;
using testsupport::net::Nginx;
using testsupport::net::ProgramOptions;
using testsupport::net::UnderWine;
namespace zipw = testsupport::zip;

constexpr const char* kProgress = "<progress>";
constexpr const char* kArchive = ".minecraft_update.zip";

// The messages of a run, time stamps removed, with kProgress where the
// progress display drew between two messages.
std::vector<std::string> messages(const std::string& err) {
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  auto begin = std::sregex_iterator(err.begin(), err.end(), kStamp);
  size_t pos = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    size_t at = static_cast<size_t>(it->position());
    if (at < pos) continue;  // a stamp inside a message's text
    if (at > pos) {
      EXPECT_NE(err.substr(pos, at - pos).find("Downloading update..."),
                std::string::npos)
          << err;
      out.push_back(kProgress);
    }
    size_t end = err.find('\n', at);
    EXPECT_NE(end, std::string::npos) << err;
    out.push_back(err.substr(at + 20, end - at - 20));
    pos = end + 1;
  }
  if (pos < err.size()) out.push_back(kProgress);
  return out;
}

// Every regular file below root with its content, by relative path.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      files[stdfs::relative(e.path(), root).string()] = ReadFile(e.path());
    }
  }
  return files;
}

class WholeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    game = work / "game";
    stdfs::create_directories(game);
  }

  // The updater in cwd (the work folder by default) for the game folder.
  testsupport::net::RunOptions options(const std::string& cwd = "") const {
    return ProgramOptions({QUELT_UPDATER_BIN, game},
                          cwd.empty() ? work.path() : cwd);
  }

  // Runs the updater in the work folder with the game folder as argument.
  std::vector<std::string> run() {
    auto result = testsupport::net::Run(options());
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    return messages(result.err);
  }

  // Starts the updater in cwd; its output goes to the file output.
  std::unique_ptr<testsupport::net::Process> start(
      const std::string& cwd, const std::string& output) const {
    return std::make_unique<testsupport::net::Process>(options(cwd), output);
  }

  // The work folder holds the game folder and nothing else: no archive, no
  // lock, no staging folder, no new record.
  void expectNoLeftovers() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(work.path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"game"});
    for (const auto& e : stdfs::recursive_directory_iterator(game)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".minecraft_update") ||
                   name.ends_with(".new"))
          << e.path();
    }
  }

  void publish(int version, const std::string& archive,
               const std::vector<std::string>& files) {
    std::string doc =
        "version: " + std::to_string(version) +
        "\nforge_version: 47.2.0\nurl_upgrade: " + Nginx::Url("/pack.zip") +
        "\nfiles:";
    if (files.empty()) doc += " []";
    for (const auto& f : files) doc += "\n  - " + f;
    nginx.Put("/latest-version.yml", doc + "\n");
    nginx.Put("/pack.zip", archive);
  }

  // The version record the updater writes for a published version.
  static std::string record(int version,
                            const std::vector<std::string>& files) {
    std::string r =
        "version: " + std::to_string(version) +
        "\nforge_version: 47.2.0\nurl_upgrade: " + Nginx::Url("/pack.zip") +
        "\nfiles:";
    if (files.empty()) r += " []";
    r += "\n";
    for (const auto& f : files) r += "    - " + f + "\n";
    return r;
  }

  std::string folderLine() const {
    return "Using " + Native(game) + " as path to folder.";
  }

  Nginx nginx;
  TempDir work;
  std::string game;
};

const std::string kPack1 = zipw::Build({
    {.name = "mods/", .data = "", .attributes = zipw::UnixAttributes(040755)},
    {.name = "mods/core-1.0.jar", .data = "core one"},
    {.name = "config/quelt.cfg", .data = "fps=60\n"},
});

TEST_F(WholeUpdate, FreshFolderIsInstalledRecordedAndTheArchiveRemoved) {
  publish(1, kPack1, {});
  EXPECT_EQ(run(), (std::vector<std::string>{
                       folderLine(),
                       "no old version open " + Native(game) + "/.version.yml" +
                           ": " + FailureText(Failure::kNotFound),
                       "A new version (1) is available!",
                       kProgress,
                       "Update downloaded successfully.",
                       "Unpacking and updating game client...",
                       "Game client updated successfully.",
                   }));
  EXPECT_EQ(tree(game), (std::map<std::string, std::string>{
                            {".version.yml", record(1, {})},
                            {"config/quelt.cfg", "fps=60\n"},
                            {"mods/core-1.0.jar", "core one"},
                        }));
  EXPECT_FALSE(stdfs::exists(work / kArchive));

  // Up to date: two lines, nothing fetched but the document, nothing touched.
  auto before = stdfs::last_write_time(game + "/.version.yml");
  EXPECT_EQ(run(), (std::vector<std::string>{folderLine(),
                                             "You have the latest version."}));
  EXPECT_EQ(stdfs::last_write_time(game + "/.version.yml"), before);
  EXPECT_EQ(nginx.AccessLog(3).back().uri, "/latest-version.yml");
}

// A pinned archive (sha256 and size) larger than a piece comes in pieces,
// each after the first asking If-Range, every byte once, and installs as
// any other. (How many connections at once: download_pieces_test, over a
// slower line than plain loopback.)
TEST_F(WholeUpdate, APinnedArchiveLargerThanAPieceComesInPieces) {
  const std::string big = Noise(5 << 20, 28);
  const std::string archive = zipw::Build({
      {.name = "mods/big.jar", .data = big, .method = 0},
      {.name = "config/quelt.cfg", .data = "fps=60\n"},
  });
  crypto::Sha256 sha;
  sha.Update(archive);
  publish(1, archive, {});
  nginx.Put("/latest-version.yml",
            ReadFile(nginx.Root() + "/latest-version.yml") +
                "sha256: " + sha.HexDigest() +
                "\nsize: " + std::to_string(archive.size()) + "\n");
  const size_t before = nginx.AccessLog().size();
  auto lines = run();
  EXPECT_EQ(lines.back(), "Game client updated successfully.");
  EXPECT_TRUE(ReadFile(game + "/mods/big.jar") == big);
  EXPECT_EQ(ReadFile(game + "/config/quelt.cfg"), "fps=60\n");
  expectNoLeftovers();
  auto log = nginx.AccessLog(before + 3);
  long long sent = 0;
  size_t pieces = 0;
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].uri != "/pack.zip") continue;
    EXPECT_EQ(log[i].status, 206);
    EXPECT_EQ(log[i].ifRange.empty(), pieces == 0) << log[i].range;
    sent += log[i].bytesSent;
    ++pieces;
  }
  EXPECT_EQ(sent, static_cast<long long>(archive.size()));
  EXPECT_GE(pieces, 2u);
}

TEST_F(WholeUpdate, SecondUpdateRemovesListedPathsAndReplacesFiles) {
  publish(1, kPack1, {});
  run();
  WriteFile(game + "/options.txt", "player's own settings");
  // Listed paths resolve against the working directory, not the game folder.
  const std::vector<std::string> files = {"game/mods/core-1.0.jar",
                                          "game/missing.jar"};
  publish(2,
          zipw::Build({{.name = "mods/core-2.0.jar", .data = "core two"},
                       {.name = "config/quelt.cfg", .data = "fps=144\n"}}),
          files);
  auto lines = run();
  EXPECT_EQ(lines.at(1), "A new version (2) is available!");
  EXPECT_EQ(lines.back(), "Game client updated successfully.");
  EXPECT_EQ(tree(game), (std::map<std::string, std::string>{
                            {".version.yml", record(2, files)},
                            {"config/quelt.cfg", "fps=144\n"},
                            {"mods/core-2.0.jar", "core two"},
                            {"options.txt", "player's own settings"},
                        }));
}

TEST_F(WholeUpdate, BrokenDownloadChangesNothingAndLeavesNoArchive) {
  publish(1, kPack1, {});
  run();
  const Snapshot before = SnapshotOf(game);
  FaultServer cut(
      {FaultServer::Send("HTTP/1.1 200 OK\r\nContent-Length: 1000"
                         "\r\n\r\n" +
                         std::string(400, 'z'))});
  nginx.Put("/latest-version.yml",
            "version: 2\nurl_upgrade: " + cut.Url("/pack.zip") +
                "\nfiles: [game/mods/core-1.0.jar]\n");

  auto lines = run();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kProgress);
  EXPECT_EQ(lines.back(), "Error: unexpected EOF");
  EXPECT_EQ(SnapshotOf(game), before);
  expectNoLeftovers();
}

// A game folder that a failed run had to make goes again, with the
// parents it made; one that was there stays.
TEST_F(WholeUpdate, FailedRunLeavesNoFolderItMade) {
  nginx.Put("/latest-version.yml",
            "version: 2\nurl_upgrade: \"\"\nfiles: []\n");
  game = "missing/deeper/game";
  auto lines = run();
  EXPECT_EQ(lines.back(), "Error: Get \"\": unsupported protocol scheme \"\"");
  EXPECT_FALSE(stdfs::exists(work / "missing"));
  game = work / "game";
  expectNoLeftovers();
}

// What a run killed after recording left (the archive, both lock files, a
// staging folder, a new record, a journal marked done) goes with the next
// run, also when it is up to date.
TEST_F(WholeUpdate, UpToDateRunClearsWhatAKilledRunLeft) {
  publish(1, kPack1, {});
  run();
  const Snapshot installed = SnapshotOf(game);
  WriteFile(work / kArchive, "the archive");
  WriteFile(work / ".minecraft_update.zip.lock", "");
  WriteFile(game + "/.minecraft_update.lock", "");
  WriteFile(game + "/.minecraft_update.staging/0", "staged");
  WriteFile(game + "/.version.yml.new", "version: 1");
  // A journal cut short as it was written: never acted on.
  WriteFile(game + "/.minecraft_update.journal", "quelt-journal 1\n");
  EXPECT_EQ(run(), (std::vector<std::string>{folderLine(),
                                             "You have the latest version."}));
  EXPECT_EQ(SnapshotOf(game), installed);
  expectNoLeftovers();

  // A damaged journal beside backups: they are kept, the run says so and
  // does not go on.
  WriteFile(game + "/.minecraft_update.backup/0", "moved aside");
  WriteFile(game + "/.minecraft_update.journal", "quelt-journal 1\n");
  const Snapshot kept = SnapshotOf(game);
  EXPECT_EQ(run(), (std::vector<std::string>{
                       folderLine(),
                       "Error repairing the interrupted update: journal: "
                       "damaged (" +
                           Native(game + "/.minecraft_update.journal") + ")"}));
  EXPECT_EQ(SnapshotOf(game), kept);
}

// An empty folder at the archive's name is not the updater's: the repair
// leaves it, and the download cannot make the archive there and says so.
TEST_F(WholeUpdate, FolderAtTheArchivesNameStaysAndTheRunSaysSo) {
  publish(1, kPack1, {});
  stdfs::create_directory(work / kArchive);
  EXPECT_EQ(run(), (std::vector<std::string>{
                       folderLine(),
                       "no old version open " + Native(game) + "/.version.yml" +
                           ": " + FailureText(Failure::kNotFound),
                       "A new version (1) is available!",
                       "Error: open .minecraft_update.zip: is a directory"}));
  EXPECT_TRUE(stdfs::is_directory(work / kArchive));
  EXPECT_TRUE(tree(game).empty());
}

TEST_F(WholeUpdate, DamagedArchiveIsNotRecordedAndTheNextRunTriesAgain) {
  publish(1, kPack1, {});
  run();
  const std::string recordBefore = ReadFile(game + "/.version.yml");
  std::string damaged = zipw::Build(
      {{.name = "mods/core-2.0.jar", .data = "core two", .crc = 1234}});
  publish(2, damaged, {"game/mods/core-1.0.jar"});

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto lines = run();
    EXPECT_EQ(lines.at(1), "A new version (2) is available!");
    EXPECT_EQ(lines.back(), "Error unpacking update: zip: checksum error");
    EXPECT_EQ(ReadFile(game + "/.version.yml"), recordBefore);
    EXPECT_TRUE(stdfs::exists(game + "/mods/core-1.0.jar"));
    expectNoLeftovers();
  }
}

TEST_F(WholeUpdate, RecordThatCannotBeWrittenIsReportedBeforeTheCleanup) {
  stdfs::create_directories(game + "/.version.yml");  // a folder in its place
  publish(1, kPack1, {});
  auto lines = run();
  EXPECT_EQ(lines.at(1),
            "no old version read " + Native(game) +
                "/.version.yml: " + FailureText(Failure::kFolderRead));
  EXPECT_EQ(lines.back(), "Error saving version record: open " + Native(game) +
                              "/.version.yml: is a directory");
  EXPECT_EQ(ReadFile(game + "/mods/core-1.0.jar"), "core one");
  EXPECT_FALSE(stdfs::exists(work / kArchive));
}

TEST_F(WholeUpdate, ArchiveThatCannotBeRemovedHasTheLastLine) {
  // The document lists the archive itself: it is removed with the old files,
  // after it was unpacked into the staging folder.
  publish(1, kPack1, {kArchive});
  auto lines = run();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "Game client updated successfully.");
  EXPECT_EQ(lines.back(), std::string("Error removing old update file: "
                                      "remove ") +
                              kArchive + ": " +
                              FailureText(Failure::kNotFound));
  EXPECT_EQ(ReadFile(game + "/.version.yml"), record(1, {kArchive}));
  expectNoLeftovers();
}

// The update to version 2 over an installed version 1: replaces the jar and
// the config, adds a file, removes the old jar.
const std::vector<std::string> kFiles2 = {"game/mods/core-1.0.jar"};
std::vector<zipw::Entry> pack2Entries() {
  return {{.name = "mods/core-2.0.jar", .data = "core two"},
          {.name = "config/quelt.cfg", .data = "fps=144\n"},
          {.name = "config/extra.cfg", .data = "extra\n"}};
}

// Polls until done() holds (true) or 120 s have passed (false): the Windows
// build under Wine on busy cores stages 3,000 files in well over 30 s.
template <class Done>
bool waitUntil(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST_F(WholeUpdate, ErrorAnswerForTheArchiveChangesNothing) {
  publish(1, kPack1, {});
  run();
  const Snapshot before = SnapshotOf(game);
  nginx.Put("/latest-version.yml",
            "version: 2\nurl_upgrade: " + Nginx::Url("/status/404") +
                "\nfiles: [game/mods/core-1.0.jar]\n");
  auto lines = run();
  // No display was drawn: the error line stands on its own.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       folderLine(), "A new version (2) is available!",
                       "Error: Get \"" + Nginx::Url("/status/404") +
                           "\": unexpected status 404 Not Found"}));
  EXPECT_EQ(SnapshotOf(game), before);
  expectNoLeftovers();
}

TEST(WholeUpdateDocument, ErrorAnswerForTheDocumentChangesNothing) {
  Nginx nginx("location = /latest-version.yml { return 503 \"version: 9\"; }");
  TempDir work;
  const std::string game = work / "game";
  WriteFile(game + "/.version.yml", "version: 1\n");
  WriteFile(game + "/mods/a.jar", "a");
  const Snapshot before = SnapshotOf(work.path());
  auto result = testsupport::net::Run(
      ProgramOptions({QUELT_UPDATER_BIN, game}, work.path()));
  EXPECT_EQ(messages(result.err),
            (std::vector<std::string>{
                "Using " + Native(game) + " as path to folder.",
                "Error: Get \"" + Nginx::Url("/latest-version.yml") +
                    "\": unexpected status 503 Service Unavailable"}));
  EXPECT_EQ(SnapshotOf(work.path()), before);
}

// Each damaged or hostile archive fails before the game folder changes: the
// entries before the bad one are not installed, the listed old file stays,
// and nothing of the run is left.
TEST_F(WholeUpdate, DamagedArchivesChangeNothing) {
  const std::string good = zipw::Deflate(std::string(100000, 'd'));
  struct Case {
    const char* name;
    zipw::Entry bad;
    std::string error;
  } cases[] = {
      {"bad CRC-32",
       {.name = "mods/bad.jar", .data = "bad", .crc = 1234},
       "zip: checksum error"},
      {"deflate stream cut short",
       {.name = "mods/cut.jar",
        .data = std::string(100000, 'd'),
        .payload = good.substr(0, good.size() / 2)},
       "unexpected EOF"},
      {"insecure last entry",
       {.name = "../escape.cfg", .data = "x"},
       "zip: insecure file path"},
      {"encrypted entry",
       {.name = "mods/secret.jar", .data = "s", .extraFlags = 0x1},
       "zip: encrypted entries are not supported"},
      {"overlapping entries",
       {.name = "mods/again.jar", .data = "core two", .localOf = 0},
       "zip: not a valid zip file"},
  };
  publish(1, kPack1, {});
  run();
  WriteFile(game + "/options.txt", "player's own settings");
  const Snapshot before = SnapshotOf(game);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = pack2Entries();
    entries.push_back(c.bad);
    publish(2, zipw::Build(entries), kFiles2);
    auto lines = run();
    EXPECT_EQ(lines.back(), "Error unpacking update: " + c.error);
    EXPECT_EQ(SnapshotOf(game), before);
    expectNoLeftovers();
  }
}

// Archives whose entries cannot all be read as they arrive install as any
// other: what was staged during the download and agrees is taken, the rest
// is staged from the archive file.
TEST_F(WholeUpdate, ArchivesThatCannotBeStagedWhileDownloadingInstallAsBefore) {
  const std::string big(300000, 'b');
  std::vector<zipw::Entry> entries = {
      {.name = "mods/big.jar", .data = big},
      {.name = "mods/core-2.0.jar", .data = "core two", .method = 0},
      {.name = "config/quelt.cfg", .data = "fps=144\n"},
      {.name = "config/extra.cfg", .data = "extra\n"},
  };
  auto described = entries;
  for (auto& e : described) {
    e.method = 0;
    e.dataDescriptor = true;
  }
  auto deflatedDescribed = entries;
  deflatedDescribed[1].dataDescriptor = true;
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      {"stored entries with data descriptors", zipw::Build(described)},
      {"a data descriptor after the first entry",
       zipw::Build(deflatedDescribed)},
      {"data in front of the archive",
       zipw::Build(entries, {.prefix = "#!/bin/sh\nexit 0\n"})},
      {"entries out of directory order",
       zipw::EditDirectory(zipw::Build(entries), {2, 0, 3, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(game);
    stdfs::create_directories(game);
    publish(1, kPack1, {});
    run();
    publish(2, c.archive, kFiles2);
    auto lines = run();
    EXPECT_EQ(lines.back(), "Game client updated successfully.");
    std::map<std::string, std::string> want = {
        {".version.yml", record(2, kFiles2)}};
    for (const auto& e : entries) want[e.name] = e.data;
    EXPECT_EQ(tree(game), want);
    expectNoLeftovers();
  }
}

// A bad entry at the front of a large archive, met while it downloads: the
// run reports it as it reports it after the download, and nothing changes.
TEST_F(WholeUpdate,
       ABadEntryEarlyInTheArchiveIsReportedAsEverAndChangesNothing) {
  publish(1, kPack1, {});
  run();
  WriteFile(game + "/options.txt", "player's own settings");
  const Snapshot before = SnapshotOf(game);
  const std::string good = zipw::Deflate(std::string(100000, 'd'));
  struct Case {
    const char* name;
    zipw::Entry bad;
    std::string error;
  } cases[] = {
      {"bad CRC-32",
       {.name = "mods/bad.jar", .data = "bad", .crc = 1234},
       "zip: checksum error"},
      {"deflate stream cut short",
       {.name = "mods/cut.jar",
        .data = std::string(100000, 'd'),
        .payload = good.substr(0, good.size() / 2)},
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<zipw::Entry> entries = {c.bad};
    for (int i = 0; i < 40; ++i) {
      entries.push_back({.name = "resources/r" + std::to_string(i),
                         .data = std::string(200000, char('a' + i % 26))});
    }
    for (const auto& e : pack2Entries()) entries.push_back(e);
    publish(2, zipw::Build(entries), kFiles2);
    EXPECT_EQ(run(), (std::vector<std::string>{
                         folderLine(),
                         "A new version (2) is available!",
                         kProgress,
                         "Update downloaded successfully.",
                         "Unpacking and updating game client...",
                         "Error unpacking update: " + c.error,
                     }));
    EXPECT_EQ(SnapshotOf(game), before);
    expectNoLeftovers();
  }
}

// A name of 32,766 "a/" elements: an error that names the path, no crash.
TEST_F(WholeUpdate, DeepNameIsAnErrorNotACrash) {
  publish(1, kPack1, {});
  run();
  const Snapshot before = SnapshotOf(game);
  std::string deep;
  for (int i = 0; i < 32766; ++i) deep += "a/";
  deep += "x";
  auto entries = pack2Entries();
  entries.push_back({.name = deep, .data = "deep"});
  publish(2, zipw::Build(entries), kFiles2);
  auto lines = run();
  const std::string last = lines.back();
  EXPECT_TRUE(last.starts_with("Error unpacking update: open " +
                               Native(game + "/a/a/a/")))
      << last.substr(0, 200);
  EXPECT_TRUE(last.ends_with(std::string(UnderWine() ? "\\a\\x: " : "/a/x: ") +
                             FailureText(Failure::kNameTooLong)))
      << last.substr(last.size() - 200);
  EXPECT_EQ(SnapshotOf(game), before);
  expectNoLeftovers();
}

// A disk that fills while the files are staged: nothing changed, the space
// given back. Needs a small tmpfs, so root.
TEST_F(WholeUpdate, FullDiskDuringStagingChangesNothing) {
  const std::string disk = work / "disk";
  stdfs::create_directories(disk);
  if (::geteuid() != 0 ||
      std::system(("mount -t tmpfs -o size=1m tmpfs " + disk + " 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "needs root and tmpfs to make a full disk";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { (void)std::system(("umount " + path).c_str()); }
  } unmount{disk};
  game = disk + "/game";
  publish(1, kPack1, {});
  run();
  const Snapshot before = SnapshotOf(game);
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(disk.c_str(), &fs), 0);
  const auto freeBefore = fs.f_bfree;

  // Random bytes do not compress: 2 MB will not fit on the 1 MB disk.
  const std::string noise = Noise(2000000, 7);
  auto entries = pack2Entries();
  entries.push_back({.name = "mods/huge.jar", .data = noise});
  publish(2, zipw::Build(entries), {"disk/game/mods/core-1.0.jar"});
  auto lines = run();
  EXPECT_EQ(lines.back(), "Error unpacking update: write " +
                              Native(game + "/mods/huge.jar") + ": " +
                              FailureText(Failure::kNoSpace));
  EXPECT_EQ(SnapshotOf(game), before);
  ASSERT_EQ(::statvfs(disk.c_str(), &fs), 0);
  EXPECT_EQ(fs.f_bfree, freeBefore);
}

// The archive and the game folder on one disk with room for the archive but
// not for it and the unpacked files: the run fails as it fails when the
// files are staged after the download, not in the download, and the space
// is given back. Needs root and tmpfs.
TEST_F(WholeUpdate, AFullDiskSharedWithTheDownloadFailsInTheUnpacking) {
  const std::string disk = work / "disk";
  stdfs::create_directories(disk);
  if (::geteuid() != 0 ||
      std::system(("mount -t tmpfs -o size=3m tmpfs " + disk + " 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "needs root and tmpfs to make a full disk";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { (void)std::system(("umount " + path).c_str()); }
  } unmount{disk};
  game = disk + "/game";
  auto runIn = [&](const std::string& cwd) {
    auto result = testsupport::net::Run(options(cwd));
    EXPECT_EQ(result.exitCode, 0);
    return messages(result.err);
  };
  publish(1, kPack1, {});
  runIn(disk);
  const Snapshot before = SnapshotOf(game);
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(disk.c_str(), &fs), 0);
  const auto freeBefore = fs.f_bfree;

  // A 1.8 MB file of random bytes first, staged while the rest comes: the
  // archive fits, the archive and the file do not.
  const std::string noise = Noise(1800000, 5);
  auto entries = pack2Entries();
  entries.insert(entries.begin(),
                 {.name = "mods/huge.jar", .data = noise, .method = 0});
  const std::string archive = zipw::Build(entries);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // The first half comes at once, the rest after a pause: staging
    // early runs ahead while the download waits.
    FaultServer slow(
        {FaultServer::Send("HTTP/1.1 200 OK\r\nContent-Length: " +
                           std::to_string(archive.size()) + "\r\n\r\n" +
                           archive.substr(0, archive.size() / 2)),
         FaultServer::Pause(300),
         FaultServer::Send(archive.substr(archive.size() / 2))});
    nginx.Put("/latest-version.yml",
              "version: 2\nforge_version: 47.2.0\nurl_upgrade: " +
                  slow.Url("/pack.zip") +
                  "\nfiles:\n  - game/mods/core-1.0.jar\n");
    auto lines = runIn(disk);
    EXPECT_EQ(lines.back(), "Error unpacking update: write " +
                                Native(game + "/mods/huge.jar") + ": " +
                                FailureText(Failure::kNoSpace));
    EXPECT_EQ(SnapshotOf(game), before);
    ASSERT_EQ(::statvfs(disk.c_str(), &fs), 0);
    EXPECT_EQ(fs.f_bfree, freeBefore);
  }
}

// What stands in a target's way on the player's disk, made before the run:
// the update to version 2 (a new resourcepacks/big.zip among its files)
// fails with the line given and changes nothing. Needs root (an immutable
// folder, a small tmpfs); a blocker that cannot be made here is skipped.
TEST_F(WholeUpdate, BlockersChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for chattr and tmpfs";
  const std::string packs = game + "/resourcepacks";
  TempDir diskDir;  // outside the work folder, which holds nothing but game
  const std::string disk = diskDir.path();
  struct Blocker {
    const char* name;
    std::function<bool()> make;  // false: it cannot be made here
    std::function<void()> unmake;
    std::string line;
  } blockers[] = {
      {"a folder the player cannot write",
       [&] {
         stdfs::create_directory(packs);
         return std::system(("chattr +i " + packs).c_str()) == 0;
       },
       [&] {
         (void)std::system(("chattr -i " + packs).c_str());
         stdfs::remove(packs);
       },
       "Error unpacking update: open " + Native(packs + "/big.zip") + ": " +
           FailureText(Failure::kAccessDenied)},
      {"resourcepacks on a full 64 KiB file system",
       [&] {
         if (std::system(
                 ("mount -t tmpfs -o size=64k tmpfs " + disk + " 2>/dev/null")
                     .c_str()) != 0) {
           return false;
         }
         stdfs::create_directory_symlink(disk, packs);
         return true;
       },
       [&] {
         (void)std::system(("umount " + disk).c_str());
         stdfs::remove(packs);
       },
       "Error unpacking update: write " + Native(packs + "/big.zip") + ": " +
           FailureText(Failure::kNoSpace)},
  };
  publish(1, kPack1, {});
  run();
  const std::string noise = Noise(200000, 15);
  auto entries = pack2Entries();
  entries.push_back({.name = "resourcepacks/big.zip", .data = noise});
  publish(2, zipw::Build(entries), kFiles2);
  for (const Blocker& blocker : blockers) {
    SCOPED_TRACE(blocker.name);
    if (!blocker.make()) {
      std::cout << "skipped here: " << blocker.name << "\n";
      continue;
    }
    const Snapshot before = SnapshotOf(game);
    EXPECT_EQ(run().back(), blocker.line);
    EXPECT_EQ(SnapshotOf(game), before);
    blocker.unmake();
    expectNoLeftovers();
  }
}

// The updater killed outright at three points; the next run completes the
// update and nothing is left over.
TEST_F(WholeUpdate, KilledRunsAreCompletedByTheNextRun) {
  const std::string staging = game + "/.minecraft_update.staging";
  // Big first entry: staging takes a while.
  auto slowStage = pack2Entries();
  slowStage.insert(slowStage.begin(), {.name = "resources/big.bin",
                                       .data = std::string(64 << 20, '\0')});
  // Many entries: the commit takes a while.
  auto slowCommit = pack2Entries();
  for (int i = 0; i < 3000; ++i) {
    slowCommit.push_back({.name = "many/f" + std::to_string(i),
                          .data = std::to_string(i),
                          .method = 0});
  }
  struct Case {
    const char* name;
    std::vector<zipw::Entry> entries;
    bool slowServer;  // the archive comes from a server that stalls
    std::function<bool()> killPoint;
  } cases[] = {
      {"during the download", pack2Entries(), true,
       [&] { return stdfs::exists(work / kArchive); }},
      {"during staging", slowStage, false,
       [&] {
         std::error_code ec;
         return stdfs::exists(staging + "/0", ec);
       }},
      {"during the commit", slowCommit, false,
       [&] { return stdfs::exists(game + "/mods/core-2.0.jar"); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(game);
    stdfs::create_directories(game);
    publish(1, kPack1, {});
    run();
    const std::string archive = zipw::Build(c.entries);
    std::unique_ptr<FaultServer> stall;
    publish(2, archive, kFiles2);
    if (c.slowServer) {
      stall = std::make_unique<FaultServer>(std::vector<FaultServer::Step>{
          FaultServer::Send("HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(archive.size()) + "\r\n\r\n" +
                            archive.substr(0, archive.size() / 2)),
          FaultServer::Stall()});
      nginx.Put("/latest-version.yml",
                "version: 2\nforge_version: 47.2.0\nurl_upgrade: " +
                    stall->Url("/pack.zip") +
                    "\nfiles:\n  - game/mods/core-1.0.jar\n");
    }
    TempDir logs;
    auto updater = start(work.path(), logs / "killed");
    ASSERT_TRUE(waitUntil(c.killPoint));
    updater->Kill();
    // Killed before the commit: the old version is still whole.
    if (c.killPoint != nullptr && std::string(c.name) != "during the commit") {
      EXPECT_EQ(ReadFile(game + "/mods/core-1.0.jar"), "core one");
      EXPECT_EQ(ReadFile(game + "/config/quelt.cfg"), "fps=60\n");
    }

    publish(2, archive, kFiles2);
    auto lines = run();
    EXPECT_EQ(lines.back(), "Game client updated successfully.");
    // The new version, as a fresh install of it would be, with the record.
    std::map<std::string, std::string> want;
    for (const auto& e : c.entries) want[e.name] = e.data;
    want[".version.yml"] = record(2, kFiles2);
    EXPECT_EQ(tree(game), want);
    expectNoLeftovers();
  }
}

// Two runs started together on one game folder, from two working folders
// and from one: one updates, the other says so and changes nothing.
TEST_F(WholeUpdate, TwoRunsAtOnceOneUpdates) {
  TempDir elsewhere;
  const std::string updating = "Error: another run is updating " +
                               Native(game) + "; this run changes nothing";
  const std::string downloading =
      "Error: another run is downloading into this working directory; this "
      "run changes nothing";
  // In one working folder the loser meets either lock first: the winner's
  // download holds both, but its repair step, before the version check,
  // holds the game folder's alone for a moment.
  struct Case {
    const char* name;
    std::string secondCwd;
    std::vector<std::string> busy;
  } cases[] = {
      {"two working folders", elsewhere.path(), {updating}},
      {"one working folder", work.path(), {downloading, updating}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(game);
    stdfs::create_directories(game);
    publish(1, kPack1, {});
    run();
    const std::string archive = zipw::Build(pack2Entries());
    // The download takes a second: the other run meets the lock. The old
    // file is listed by its absolute path: either run may be the one.
    FaultServer slow(
        {FaultServer::Send("HTTP/1.1 200 OK\r\nContent-Length: " +
                           std::to_string(archive.size()) + "\r\n\r\n"),
         FaultServer::Pause(1000), FaultServer::Send(archive)});
    nginx.Put("/latest-version.yml",
              "version: 2\nforge_version: 47.2.0\nurl_upgrade: " +
                  slow.Url("/pack.zip") + "\nfiles:\n  - " +
                  Native(game + "/mods/core-1.0.jar") + "\n");
    TempDir logs;
    auto first = start(work.path(), logs / "first");
    auto second = start(c.secondCwd, logs / "second");
    EXPECT_EQ(first->Wait(), 0);
    EXPECT_EQ(second->Wait(), 0);
    auto a = messages(ReadFile(logs / "first"));
    auto b = messages(ReadFile(logs / "second"));
    const bool firstWon = a.back() == "Game client updated successfully.";
    const auto& winner = firstWon ? a : b;
    const auto& loser = firstWon ? b : a;
    EXPECT_EQ(winner.back(), "Game client updated successfully.");
    ASSERT_EQ(loser.size(), 3u);
    EXPECT_EQ(loser[0], folderLine());
    EXPECT_EQ(loser[1], "A new version (2) is available!");
    EXPECT_NE(std::find(c.busy.begin(), c.busy.end(), loser[2]), c.busy.end())
        << loser[2];
    EXPECT_EQ(ReadFile(game + "/mods/core-2.0.jar"), "core two");
    EXPECT_FALSE(stdfs::exists(game + "/mods/core-1.0.jar"));
    expectNoLeftovers();
    for (const auto& e : stdfs::directory_iterator(elsewhere.path()))
      ADD_FAILURE() << "left in the other working folder: " << e.path();
  }
}

}  // namespace
