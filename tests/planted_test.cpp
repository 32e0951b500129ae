// What a program that can write the game folder may plant at the updater's
// own names: journals with a good checksum whose steps no commit writes, a
// journal copied along with another game folder, and (on POSIX) FIFOs. The
// next run changes nothing outside the updater's own files, and repairs an
// interrupted commit whose journal predates the folder's name in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/log.h"
#include "base/path.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "support/tempdir.h"
#include "support/zip/install_fixture.h"
#include "updater/commit.h"
#include "updater/installed_index.h"
#include "updater/journal.h"
#include "updater/journal_rules.h"
#include "updater/recovery.h"
#include "updater/version_record.h"

namespace {

namespace stdfs = std::filesystem;
namespace zw = testsupport::zip;
using testsupport::TempDir;
using updater::Journal;
using updater::JournalStep;
using zw::Lines;
using zw::Tree;
using Op = JournalStep::Op;

constexpr const char* kBackup = ".minecraft_update.backup";
constexpr const char* kStaging = ".minecraft_update.staging";

std::string absolute(const std::string& path) {
  return *platform::fs::Absolute(path);
}

std::string join(const std::string& a, const std::string& b) {
  return base::path::Join({a, b});
}

// The repair step of a run, with its lines.
bool recover(Lines& lines) {
  base::log::SetSink([&](std::string_view line) {
    std::string text(line.substr(20));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  });
  const bool repaired = updater::Recover("game");
  base::log::SetSink(nullptr);
  return repaired;
}

// A journal as one written before journals named their game folder.
std::string versionOneText(const Journal& journal) {
  std::string text = updater::EncodeJournal(journal);
  text.erase(text.rfind("sum "));
  EXPECT_TRUE(text.starts_with("quelt-journal 2\n"));
  text[14] = '1';
  // The folder's field, empty, after the record's digest.
  const size_t field = text.find(" 0: \n");
  EXPECT_NE(field, std::string::npos);
  text.erase(field + 1, 3);
  crypto::Sha256 sha;
  sha.Update(text);
  return text + "sum " + sha.HexDigest() + "\n";
}

class Planted : public ::testing::Test {
 protected:
  void SetUp() override {
    work.Enter();
    zw::MakeTree(work.path(), kTree);
    game = absolute("game");
    outside = absolute("outside");
  }

  void plant(const Journal& journal) {
    ASSERT_TRUE(
        updater::WriteJournal(updater::GameFolder("game").Journal(), journal));
  }

  const Tree kTree = {"game/.version.yml=version: 1\n",
                      "game/mods/core.jar=core 1",
                      "game/saves/world/level.dat=the player's world",
                      "outside/a.txt=a",
                      "outside/b.txt=b",
                      "outside/precious/c.txt=c"};
  TempDir work;
  std::string game, outside;
};

// Journals whose steps a commit never writes: the run says which step of
// which journal, does not update, and everything stays, the journal too.
TEST_F(Planted, JournalsNoCommitWritesChangeNothing) {
  const std::string backup = join(game, kBackup);
  struct Case {
    const char* name;
    std::vector<JournalStep> steps;
    std::string step;  // as the error shows it
  } cases[] = {
      {"a folder step naming the game folder",
       {{Op::kMakeOwnFolder, game, {}, 0700}},
       "0 (D " + game + ")"},
      {"a folder step naming an outside folder",
       {{Op::kMakeOwnFolder, join(outside, "precious"), {}, 0700}},
       "0 (D " + join(outside, "precious") + ")"},
      {"a move aside between outside files",
       {{Op::kMakeOwnFolder, backup, {}, 0700},
        {Op::kMoveAside, join(outside, "a.txt"), join(outside, "b.txt")}},
       "1 (B " + join(outside, "a.txt") + " " + join(outside, "b.txt") + ")"},
      {"an outside backup folder no file went into",
       {{Op::kMakeOwnFolder, join(outside, kBackup), {}, 0700},
        {Op::kMoveAside, join(game, "mods/core.jar"),
         join(join(outside, kBackup), "0")}},
       "1 (B " + join(game, "mods/core.jar") + " " +
           join(join(outside, kBackup), "0") + ")"},
      {"an install from outside the staging folder",
       {{Op::kInstall, join(outside, "a.txt"), join(game, "mods/core.jar")}},
       "0 (I " + join(outside, "a.txt") + " " + join(game, "mods/core.jar") +
           ")"},
      {"an install whose target is outside",
       {{Op::kInstall, join(join(game, kStaging), "0"),
         join(outside, "precious")}},
       "0 (I " + join(join(game, kStaging), "0") + " " +
           join(outside, "precious") + ")"},
      {"a folder made outside",
       {{Op::kMakeFolder, join(outside, "precious"), {}, 0777}},
       "0 (M " + join(outside, "precious") + ")"},
      {"a path that climbs",
       {{Op::kMakeFolder, game + "/../outside/precious", {}, 0777}},
       "0 (M " + game + "/../outside/precious)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant({"", game, c.steps});
    const Tree before = zw::TreeOf(work.path());
    Lines lines;
    EXPECT_FALSE(recover(lines));
    EXPECT_EQ(lines, Lines{"Error repairing the interrupted update: journal: "
                           "step " +
                           c.step + " is not one an update writes (" +
                           updater::GameFolder("game").Journal() + ")"});
    EXPECT_EQ(zw::TreeOf(work.path()), before);
    stdfs::remove("game/.minecraft_update.journal");
  }
}

// A move back that passes the rules still never lands on a file: a planted
// backup cannot replace a player's file.
TEST_F(Planted, AMoveBackNeverReplacesAFile) {
  testsupport::WriteFile("game/.minecraft_update.backup/0", "planted");
  // The record as it is: the commit reads as not done, to be undone.
  plant({*updater::DigestOfOwnFile("game/.version.yml"),
         game,
         {{Op::kMakeOwnFolder, join(game, kBackup), {}, 0700},
          {Op::kMoveAside, join(game, "saves/world/level.dat"),
           join(join(game, kBackup), "0")}}});
  const Tree before = zw::TreeOf(work.path());
  Lines lines;
  EXPECT_FALSE(recover(lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("Error repairing the interrupted update: open " +
                           join(game, "saves/world/level.dat") + ": "))
      << lines[0];
  EXPECT_EQ(zw::TreeOf(work.path()), before);
}

// A game folder copied with the journal of its original's interrupted
// commit: the copy's run removes the journal with the copy's leftovers, and
// touches nothing of the original.
TEST_F(Planted, AJournalOfAnotherFolderGoesAndTouchesNothingThere) {
  zw::MakeTree(work.path(), {"original/.version.yml=version: 1\n",
                             "original/.minecraft_update.backup/0=core 1",
                             "original/.minecraft_update.staging/1=new.jar"});
  const std::string original = absolute("original");
  const std::string originalBackup = join(original, kBackup);
  plant({"",
         original,
         {{Op::kMakeOwnFolder, originalBackup, {}, 0700},
          {Op::kMoveAside, join(original, "mods/core.jar"),
           join(originalBackup, "0")},
          {Op::kInstall, join(join(original, kStaging), "0"),
           join(original, "mods/core.jar")},
          {Op::kInstall, join(join(original, kStaging), "1"),
           join(original, "mods/new.jar")}}});
  testsupport::WriteFile("game/.minecraft_update.backup/0", "core 1");
  const Tree before = zw::TreeOf(work.path());
  Lines lines;
  EXPECT_TRUE(recover(lines));
  EXPECT_EQ(lines, Lines{});
  Tree want;
  for (const std::string& item : before) {
    if (!item.starts_with("game" + std::string(1, zw::kSep) + ".minecraft"))
      want.push_back(item);
  }
  EXPECT_EQ(zw::TreeOf(work.path()), want);
}

// A commit interrupted under an updater whose journals named no folder:
// repaired (rolled back) when its steps pass the rules, as before.
TEST_F(Planted, AnOldJournalIsRepaired) {
  const std::string backup = join(game, kBackup);
  Journal journal{
      *updater::DigestOfOwnFile("game/.version.yml"),
      "",
      {{Op::kMakeOwnFolder, backup, {}, 0700},
       {Op::kMoveAside, join(game, "mods/core.jar"), join(backup, "0")},
       {Op::kInstall, join(join(game, kStaging), "0"),
        join(game, "mods/core.jar")}}};
  const Tree before = zw::TreeOf(work.path());
  // Killed after the move aside.
  stdfs::create_directory("game/.minecraft_update.backup");
  stdfs::create_directory("game/.minecraft_update.staging");
  testsupport::WriteFile("game/.minecraft_update.staging/0", "core 2");
  stdfs::rename("game/mods/core.jar", "game/.minecraft_update.backup/0");
  testsupport::WriteFile("game/.minecraft_update.journal",
                         versionOneText(journal));
  bool done = true;
  auto decoded = updater::DecodeJournal(versionOneText(journal), &done);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, journal);
  Lines lines;
  EXPECT_TRUE(recover(lines));
  EXPECT_EQ(lines, Lines{});
  EXPECT_EQ(zw::TreeOf(work.path()), before);
}

// A folder at a name where the updater only makes files is not its own:
// clearing leaves it, and the step that needs the name fails naming it.
TEST_F(Planted, AFolderAtAnOwnFileNameStays) {
  for (const char* name : {".version.yml.new", ".minecraft_update.files.new",
                           ".minecraft_update.journal"}) {
    SCOPED_TRACE(name);
    stdfs::create_directory("game/" + std::string(name));
    const Tree before = zw::TreeOf(work.path());
    ASSERT_TRUE(updater::ClearLeftovers(updater::GameFolder("game"), nullptr));
    EXPECT_EQ(zw::TreeOf(work.path()), before);
    stdfs::remove("game/" + std::string(name));
  }
  stdfs::create_directory("game/.version.yml.new");
  updater::MinecraftClient next;
  next.Version = 2;
  auto saved = updater::SetCurrentVersion("game", next);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "open game/.version.yml: is a directory");
  EXPECT_TRUE(stdfs::is_directory("game/.version.yml.new"));
}

#ifndef _WIN32
// FIFOs at the journal's, the index's and the record's names are never
// opened for reading (which would wait for a writer forever).
TEST_F(Planted, FifosAtOwnNamesAreNeverWaitedOn) {
  ASSERT_EQ(::mkfifo("game/.minecraft_update.journal", 0644), 0);
  Lines lines;
  EXPECT_TRUE(recover(lines));
  EXPECT_EQ(lines, Lines{});
  EXPECT_FALSE(
      stdfs::exists(stdfs::symlink_status("game/.minecraft_update.journal")));

  ASSERT_EQ(::mkfifo("game/.minecraft_update.files", 0644), 0);
  EXPECT_TRUE(updater::ReadInstalledIndex("game").empty());

  stdfs::remove("game/.version.yml");
  ASSERT_EQ(::mkfifo("game/.version.yml", 0644), 0);
  auto record = updater::GetCurrentVerison("game");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(),
            "open game/.version.yml: not a regular file");
  EXPECT_EQ(*updater::DigestOfOwnFile("game/.version.yml"), "");
}
#endif

// The rules alone, on the steps of a real commit's shape, with backup
// folders on two volumes.
TEST(JournalRules, ACommitsStepsPass) {
  const std::string root = base::path::kNative == base::path::Flavor::kWindows
                               ? "C:\\"
                               : std::string("/");
  const std::string game = root + "pack";
  const std::string other = root + "mnt";
  Journal journal{
      "",
      game,
      {{Op::kMakeOwnFolder, join(game, kBackup), {}, 0700},
       {Op::kMoveAside, join(game, "mods/a.jar"),
        join(join(game, kBackup), "0")},
       {Op::kMoveAside, join(root + "elsewhere", "listed.txt"),
        join(join(game, kBackup), "1")},
       {Op::kMakeOwnFolder, join(join(other, "x"), kBackup), {}, 0700},
       {Op::kMoveAside, join(other, "x/listed.jar"),
        join(join(join(other, "x"), kBackup), "2")},
       {Op::kMoveAside, join(other, "y/listed.jar"),
        join(join(join(other, "x"), kBackup), "3")},
       {Op::kRemoveFolder, join(other, "y"), {}, 0755},
       {Op::kMakeFolder, join(game, "mods/new"), {}, 0777},
       {Op::kInstall, join(join(game, kStaging), "0"),
        join(game, "mods/a.jar")},
       {Op::kInstall, join(join(game, kStaging), "1"),
        join(game, "mods/new/b.jar")}}};
  EXPECT_TRUE(updater::CheckJournalSteps(journal, game));
  // The same steps do not belong to another folder.
  auto st = updater::CheckJournalSteps(journal, root + "other");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "journal: step 1 (B " +
                                      join(game, "mods/a.jar") + " " +
                                      join(join(game, kBackup), "0") +
                                      ") is not one an update writes");
}

}  // namespace
