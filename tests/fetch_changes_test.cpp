// An incremental update against nginx: which entries cross the network
// (the installed index, damaged and listed files), what the fetched files
// hold, what a tampered server or one without ranges gives, and the
// installation that follows.
#include "updater/fetch_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "http/testing.h"
#include "platform/fs.h"
#include "support/bytes.h"
#include "support/net/certs.h"
#include "support/net/fault_server.h"
#include "support/net/file_server.h"
#include "support/net/nginx.h"
#include "support/net/programs.h"
#include "support/tempdir.h"
#include "updater/install.h"
#include "updater/installed_index.h"
#include "zip/writer.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::Nginx;
using testsupport::net::Tree;

const std::map<std::string, std::string> kRelease = {
    {"mods/a.jar", std::string(70000, 'a')},
    {"mods/b.jar", Noise(5000, 7)},  // deflate cannot shrink: stored
    {"config/c.cfg", "fps=60\n"},
    {"config/d.cfg", "vsync=on\n"},
};

// Public: the case tables change it through their lambdas.
class FetchChangesTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    testsupport::net::TrustTestCertsDirectly();
    nginx_ = new Nginx();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(nginx_, nullptr);
    game = work / "game";
    std::vector<zip::NewEntry> entries = {{"config/", ""}, {"mods/", ""}};
    for (const auto& [name, content] : kRelease) {
      WriteFile(work / ("tree/" + name), content);
      entries.push_back({name, work / ("tree/" + name)});
    }
    auto summary = zip::WriteArchive(work / "pack.zip", entries);
    ASSERT_TRUE(summary) << summary.error().message();
    archive = ReadFile(work / "pack.zip");
    serve(archive);
    doc.Version = 2;
    doc.UrlUpgrade = Nginx::Url("/" + name());
    doc.DirectoryOffset = static_cast<int64_t>(summary->directoryOffset);
    doc.DirectorySize = static_cast<int64_t>(summary->directorySize);
    doc.DirectorySha256 = summary->directorySha256;
    for (const auto& [name, content] : kRelease)
      WriteFile(game + "/" + name, content);
  }

  static std::string name() {
    return std::string(::testing::UnitTest::GetInstance()
                           ->current_test_info()
                           ->name()) +
           ".zip";
  }
  void serve(const std::string& bytes) { nginx_->Put("/" + name(), bytes); }

  // The names of the entries fetched, and what each file holds.
  std::set<std::string> fetch(base::Error* failed = nullptr) {
    auto changes = updater::FetchChanges(game, doc);
    if (!changes) {
      if (failed)
        *failed = changes.error();
      else
        ADD_FAILURE() << changes.error().message();
      return {};
    }
    EXPECT_TRUE(changes->has_value());
    if (!*changes) return {};
    std::set<std::string> names;
    const auto& entries = (*changes)->directory.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string& file = (*changes)->fetched[i];
      if (file.empty()) continue;
      names.insert(entries[i].name);
      EXPECT_EQ(ReadFile(file), kRelease.at(entries[i].name));
    }
    last = std::move(**changes);
    return names;
  }

  static Nginx* nginx_;
  TempDir work;
  std::string game, archive;
  updater::MinecraftClient doc;
  updater::FetchedChanges last;
};
Nginx* FetchChangesTest::nginx_ = nullptr;

TEST_F(FetchChangesTest, OnlyEntriesTheGameFolderLacksAreFetched) {
  struct Case {
    const char* what;
    std::function<void(FetchChangesTest&)> change;
    std::set<std::string> fetched;
  };
  const std::vector<Case> cases = {
      {"all current", [](auto&) {}, {}},
      {"one missing",
       [](auto& t) { stdfs::remove(t.game + "/mods/b.jar"); },
       {"mods/b.jar"}},
      {"one damaged, same size",
       [](auto& t) {
         std::string b = kRelease.at("mods/b.jar");
         b[100] ^= 1;
         WriteFile(t.game + "/mods/b.jar", b);
       },
       {"mods/b.jar"}},
      {"one of another size",
       [](auto& t) { WriteFile(t.game + "/config/c.cfg", "fps=30\n\n"); },
       {"config/c.cfg"}},
      {"a folder in a file's place",
       [](auto& t) {
         stdfs::remove(t.game + "/config/d.cfg");
         stdfs::create_directories(t.game + "/config/d.cfg");
       },
       {"config/d.cfg"}},
      // The installation keeps a listed path that is a current entry's file.
      {"a listed path that is current",
       [](auto& t) {
         t.doc.Files = {"mods/a.jar"};
         t.doc.FilesInGameFolder = true;
       },
       {}},
      {"a listed path given as the working directory sees it",
       [](auto& t) { t.doc.Files = {t.game + "/config/d.cfg"}; },
       {}},
      {"a listed path, damaged",
       [](auto& t) {
         t.doc.Files = {"config/d.cfg"};
         t.doc.FilesInGameFolder = true;
         WriteFile(t.game + "/config/d.cfg", "damaged!");
       },
       {"config/d.cfg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.change(*this);
    EXPECT_EQ(fetch(), c.fetched);
    EXPECT_EQ(
        std::count_if(last.current.begin(), last.current.end(),
                      [](const auto& stamp) { return stamp.has_value(); }),
        4 - static_cast<long>(c.fetched.size()));
    doc.Files.clear();
    doc.FilesInGameFolder = false;
    stdfs::remove_all(game);
  }
}

// The directory is paced like a transfer, not held to the document's
// deadline: a slow line that keeps the floor brings it in.
TEST_F(FetchChangesTest, TheDirectoryIsPacedLikeATransfer) {
  testsupport::net::ServedFile file;
  file.body = archive;
  file.piece = static_cast<uint64_t>(*doc.DirectorySize) / 4 + 1;
  file.pauseMs = 150;
  testsupport::net::FaultServer server(testsupport::net::ServeFile(file));
  doc.UrlUpgrade = server.Url("/pack.zip");
  // A missing config: one small range after the directory.
  stdfs::remove(game + "/config/c.cfg");
  http::Limits limits;
  limits.deadline = std::chrono::milliseconds(200);
  http::SetLimitsForTest(limits);
  const std::set<std::string> fetched = fetch();
  http::SetLimitsForTest(http::Limits());
  EXPECT_EQ(fetched, std::set<std::string>{"config/c.cfg"});
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(FetchChangesTest, TheIndexSparesHashingUnchangedFilesOnly) {
  // The index says b.jar holds the entry's content: as long as its stamp
  // holds, the file is taken at its word, not hashed.
  WriteFile(game + "/mods/b.jar", std::string(5000, 'b'));
  auto stamp = platform::fs::StampOf(game + "/mods/b.jar");
  ASSERT_TRUE(stamp);
  crypto::Sha256 sha;
  sha.Update(kRelease.at("mods/b.jar"));
  const std::string digest = sha.HexDigest();
  ASSERT_TRUE(
      updater::WriteInstalledIndex(game, {{"mods/b.jar", *stamp, digest}}));
  EXPECT_EQ(fetch(), std::set<std::string>{});

  // A write moves the stamp: the file is hashed again, and fetched.
  WriteFile(game + "/mods/b.jar", std::string(5000, 'c'));
  EXPECT_EQ(fetch(), std::set<std::string>{"mods/b.jar"});
}

TEST_F(FetchChangesTest, WhatTheDocumentDoesNotPinIsRefused) {
  const std::string url = Nginx::Url("/" + name());
  struct Case {
    const char* what;
    std::function<void(FetchChangesTest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another directory", [](auto& t) { t.doc.DirectorySha256[0] ^= 1; },
       "archive \"" + url + "\": central directory: sha256 "},
      {"an entry replaced after the release was made",
       [](auto& t) {
         // Same length, other bytes: a stored entry's content.
         std::string bytes = t.archive;
         const size_t at = bytes.find(kRelease.at("mods/b.jar"));
         ASSERT_NE(at, std::string::npos);
         bytes[at + 100] ^= 1;
         t.serve(bytes);
         stdfs::remove(t.game + "/mods/b.jar");
       },
       "archive \"" + url + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.change(*this);
    base::Error error("");
    EXPECT_EQ(fetch(&error), std::set<std::string>{});
    EXPECT_TRUE(error.message().starts_with(c.error)) << error.message();
    EXPECT_FALSE(stdfs::exists(game + "/.minecraft_update.early"));
  }
  // The entry's error names it.
  auto changes = updater::FetchChanges(game, doc);
  ASSERT_FALSE(changes);
  EXPECT_NE(changes.error().message().find("mods/b.jar"), std::string::npos)
      << changes.error().message();
}

TEST_F(FetchChangesTest, AServerWithoutRangesLeavesItToTheWholeDownload) {
  stdfs::remove(game + "/mods/a.jar");
  doc.UrlUpgrade = Nginx::Url("/norange/" + name());
  auto changes = updater::FetchChanges(game, doc);
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_FALSE(changes->has_value());
  EXPECT_FALSE(stdfs::exists(game + "/.minecraft_update.early"));
}

TEST_F(FetchChangesTest, TheFetchedEntriesInstallAndAreIndexed) {
  WriteFile(game + "/mods/b.jar", std::string(5000, 'b'));
  stdfs::remove(game + "/config/c.cfg");
  WriteFile(game + "/old.txt", "gone");
  doc.Files = {"old.txt"};
  doc.FilesInGameFolder = true;
  EXPECT_EQ(fetch(), (std::set<std::string>{"config/c.cfg", "mods/b.jar"}));
  ASSERT_TRUE(updater::UpgradeFetched(last, game, doc));

  auto want = Tree(work / "tree");
  EXPECT_EQ(Tree(game, {".version.yml", ".minecraft_update.files"}), want);
  const updater::InstalledIndex index = updater::ReadInstalledIndex(game);
  EXPECT_EQ(index.size(), kRelease.size());
  for (const auto& [name, file] : index)
    EXPECT_EQ(platform::fs::StampOf(game + "/" + name), file.stamp) << name;
  // Nothing is left to fetch.
  EXPECT_EQ(fetch(), std::set<std::string>{});
}

// A folder entry above a current file is there and left as it is; one
// whose folder holds none is installed (made again here).
TEST_F(FetchChangesTest, FoldersOfCurrentFilesAreLeftAsTheyAre) {
  stdfs::remove_all(game + "/mods");
  EXPECT_EQ(fetch(), (std::set<std::string>{"mods/a.jar", "mods/b.jar"}));
  std::set<std::string> there;
  for (size_t i = 0; i < last.directory.entries.size(); ++i) {
    if (last.folderThere[i]) there.insert(last.directory.entries[i].name);
  }
  EXPECT_EQ(there, std::set<std::string>{"config/"});
  ASSERT_TRUE(updater::UpgradeFetched(last, game, doc));
  EXPECT_EQ(Tree(game, {".version.yml", ".minecraft_update.files"}),
            Tree(work / "tree"));
}

TEST(InstalledIndexTest, ReadsBackOrNotAtAll) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::vector<updater::InstalledEntry> files = {
      {"mods/a b.jar", {{1, 2}, 3, 4, 5}, a},
      {"x", {{UINT64_MAX, 7}, 8, -9, 10}, b},
      {"bad\nname", {}, c},
  };
  const std::string text = updater::EncodeInstalledIndex(files);
  auto back = updater::DecodeInstalledIndex(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->size(), 2u);  // a name with a line break is left out
  for (const auto& file : files) {
    if (file.name.find('\n') != std::string_view::npos) continue;
    const std::string name(file.name);
    ASSERT_TRUE(back->contains(name)) << name;
    EXPECT_EQ(back->at(name).stamp, file.stamp);
    EXPECT_EQ(back->at(name).sha256, file.sha256);
  }
  // Cut short, or one byte changed: nothing is taken from it.
  for (size_t at : {size_t{0}, text.size() / 2, text.size() - 2}) {
    std::string damaged = text;
    damaged[at] ^= 1;
    EXPECT_FALSE(updater::DecodeInstalledIndex(damaged)) << at;
    EXPECT_FALSE(updater::DecodeInstalledIndex(text.substr(0, at))) << at;
  }
}

}  // namespace
