// Staging while the archive downloads: the archive's bytes are fed as the
// download feeds them, then the plan made from the whole file takes the
// staged files that agree with it, and only those.
#include "updater/early_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "support/tmpfs.h"
#include "support/zip/directory_edit.h"
#include "support/zip/zip_writer.h"
#include "updater/install_plan.h"

namespace {

namespace stdfs = std::filesystem;
namespace zw = testsupport::zip;
using testsupport::Letters;
using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr const char* kEarlyFolder = ".minecraft_update.early";

const std::vector<zw::Entry> kEntries = {
    {.name = "mods/", .data = ""},
    {.name = "mods/a.jar", .data = Letters(200000, 1, 20)},
    {.name = "config/b.cfg", .data = "b", .method = 0},
    {.name = "c.txt", .data = Letters(70000, 2, 20)},
    {.name = "d.txt", .data = Letters(100, 3, 20)},
};

std::vector<size_t> identity(size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  return order;
}

class EarlyStageTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(game); }

  // Feeds the archive as a download of it would, then adopts the staged
  // files for its plan. Gives back the steps taken; the staged files are
  // in the staging folder by step number.
  std::vector<size_t> stageEarly(const std::string& archive,
                                 std::optional<int64_t> size = {}) {
    auto early = updater::EarlyStage::Start(game, size);
    EXPECT_NE(early, nullptr);
    if (!early) return {};
    EXPECT_TRUE(stdfs::is_directory(game + "/" + kEarlyFolder));
    early->OnStart(static_cast<int64_t>(archive.size()));
    for (size_t at = 0; at < archive.size(); at += 32768)
      early->OnWritten(std::string_view(archive).substr(at, 32768));
    WriteFile(archivePath, archive);
    auto plan = updater::PlanInstall(archivePath, game, {});
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return {};
    stdfs::remove_all(staging);
    stdfs::create_directories(staging);
    auto adopted = early->Adopt(*plan, [&](size_t step) {
      return staging + "/" + std::to_string(step);
    });
    std::vector<size_t> taken;
    for (size_t i = 0; i < adopted.size(); ++i) {
      if (!adopted[i]) continue;
      taken.push_back(i);
    }
    early.reset();
    EXPECT_FALSE(stdfs::exists(game + "/" + kEarlyFolder));
    return taken;
  }

  TempDir dir;
  std::string game = dir / "game";
  std::string staging = dir / "staging";
  std::string archivePath = dir / "update.zip";
};

TEST_F(EarlyStageTest, TakesTheFilesThatAgreeWithTheDirectory) {
  const std::string plain = zw::Build(kEntries);
  const std::string corrupt = [] {
    auto entries = kEntries;
    entries[1].crc = 1234;
    return zw::Build(entries);
  }();
  auto withDescriptor = kEntries;
  withDescriptor[3].dataDescriptor = true;
  struct Case {
    const char* name;
    std::string archive;
    std::vector<size_t> taken;
    std::optional<int64_t> size = {};
  } cases[] = {
      {"every file", plain, {1, 2, 3, 4}},
      {"a bad CRC-32: all but that entry", corrupt, {2, 3, 4}},
      {"a data descriptor: the entries before it",
       zw::Build(withDescriptor),
       {1, 2}},
      {"data in front: none",
       zw::Build(kEntries, {.prefix = "#!/bin/sh\n"}),
       {}},
      {"an entry larger than the document's size: none from it on",
       plain,
       {},
       70000},
      {"the directory in another order: by their places in the file",
       zw::EditDirectory(plain, {4, 2, 3, 1, 0}),
       {0, 1, 2, 3}},
      {"a directory CRC-32 that differs from the local header's",
       zw::EditDirectory(plain, identity(5),
                         [](size_t i, std::string& header) {
                           if (i == 3) zw::Store32(header, 16, 99);
                         }),
       {1, 2, 4}},
      {"a directory size that differs",
       zw::EditDirectory(plain, identity(5),
                         [](size_t i, std::string& header) {
                           if (i == 4) zw::Store32(header, 24, 101);
                         }),
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stageEarly(c.archive, c.size), c.taken);
  }
}

TEST_F(EarlyStageTest, ContentOfTakenFilesIsTheEntries) {
  const std::string archive =
      zw::EditDirectory(zw::Build(kEntries), {4, 2, 3, 1, 0});
  // Directory order: d.txt, config/b.cfg, c.txt, mods/a.jar, mods/.
  ASSERT_EQ(stageEarly(archive), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(ReadFile(staging + "/0"), kEntries[4].data);
  EXPECT_EQ(ReadFile(staging + "/1"), kEntries[2].data);
  EXPECT_EQ(ReadFile(staging + "/2"), kEntries[3].data);
  EXPECT_EQ(ReadFile(staging + "/3"), kEntries[1].data);
}

// A download that fails part way: the folder goes with what was staged.
TEST_F(EarlyStageTest, ADownloadThatBreaksOffLeavesNothing) {
  const std::string archive = zw::Build(kEntries);
  {
    auto early = updater::EarlyStage::Start(game, {});
    ASSERT_NE(early, nullptr);
    early->OnStart(static_cast<int64_t>(archive.size()));
    early->OnWritten(std::string_view(archive).substr(0, archive.size() / 2));
  }
  EXPECT_TRUE(stdfs::is_empty(game));
}

// What a killed run left in the early folder goes before staging starts.
TEST_F(EarlyStageTest, ALeftoverFolderIsCleared) {
  WriteFile(game + "/" + kEarlyFolder + "/0", "left by a killed run");
  EXPECT_EQ(stageEarly(zw::Build(kEntries)), (std::vector<size_t>{1, 2, 3, 4}));
}

// A link planted at the early folder's name goes; what it points to stays.
TEST_F(EarlyStageTest, ALinkAtItsNameIsRemovedNotFollowed) {
  const std::string precious = dir / "precious";
  WriteFile(precious + "/0", "a player's file");
  WriteFile(precious + "/keep", "another");
  std::error_code ec;
  stdfs::create_directory_symlink(precious, game + "/" + kEarlyFolder, ec);
  if (ec) GTEST_SKIP() << "cannot make a link here: " << ec.message();
  EXPECT_EQ(stageEarly(zw::Build(kEntries)), (std::vector<size_t>{1, 2, 3, 4}));
  EXPECT_EQ(ReadFile(precious + "/0"), "a player's file");
  EXPECT_EQ(ReadFile(precious + "/keep"), "another");
  EXPECT_FALSE(stdfs::exists(game + "/" + kEarlyFolder));
}

// A disk that fills while staging early (here: out of inodes, which no
// look-up of its free bytes foresees): everything staged early goes, and
// all of it is staged after the download. Needs root and tmpfs.
TEST_F(EarlyStageTest, AFullDiskDropsEverything) {
  const std::string disk = dir / "disk";
  stdfs::create_directories(disk);
  auto tmpfs = testsupport::Tmpfs::Mount(disk, "size=4m,nr_inodes=6");
  if (!tmpfs) GTEST_SKIP() << "needs root and tmpfs to make a full disk";
  game = disk + "/game";
  stdfs::create_directories(game);
  EXPECT_EQ(stageEarly(zw::Build(kEntries)), std::vector<size_t>{});
  EXPECT_TRUE(stdfs::is_empty(game));
}

// Staging early never takes the room the rest of the download needs: with
// too little room for both, it stops and keeps what it staged.
TEST_F(EarlyStageTest, StopsWhereTheDownloadNeedsTheRoom) {
  const std::string disk = dir / "disk";
  stdfs::create_directories(disk);
  auto tmpfs = testsupport::Tmpfs::Mount(disk, "size=4m");
  if (!tmpfs) GTEST_SKIP() << "needs root and tmpfs to make a full disk";
  game = disk + "/game";
  stdfs::create_directories(game);
  const std::string noise = Noise(1000000, 7);
  auto entries = kEntries;
  entries.insert(entries.begin() + 3,
                 {.name = "noise.bin", .data = noise, .method = 0});
  const std::string archive = zw::Build(entries);
  // As if 3 MB more of the archive were still to come on this disk: the
  // first files fit beside it, the 1 MB one does not.
  auto early = updater::EarlyStage::Start(game, {});
  ASSERT_NE(early, nullptr);
  early->OnStart(static_cast<int64_t>(archive.size() + 3000000));
  early->OnWritten(archive);
  WriteFile(archivePath, archive);
  auto plan = updater::PlanInstall(archivePath, game, {});
  ASSERT_TRUE(plan) << plan.error().message();
  stdfs::create_directories(staging);
  auto adopted = early->Adopt(
      *plan, [&](size_t step) { return staging + "/" + std::to_string(step); });
  EXPECT_EQ(adopted,
            (std::vector<bool>{false, true, true, false, false, false}));
}

// With more than one staging worker the download never waits for staging:
// behind by more than it holds in memory (here, while it inflates a first
// entry of 64 MiB of zeros that takes 64 KiB of the archive), staging
// early reads the rest from the archive file as it grows, beside the
// download, and every entry it reaches is staged whole.
TEST_F(EarlyStageTest, BehindTheDownloadItReadsTheArchiveFile) {
  // The archive is in the working folder, as the download leaves it.
  struct Here {
    stdfs::path before = stdfs::current_path();
    ~Here() {
      stdfs::current_path(before);
      testsupport::SetEnv("QUELT_STAGING_WORKERS", nullptr);
    }
  } here;
  stdfs::current_path(dir.path());
  testsupport::SetEnv("QUELT_STAGING_WORKERS", "2");
  std::vector<zw::Entry> entries = {
      {.name = "zeros.bin", .data = std::string(64 << 20, '\0')},
      {.name = "noise.bin", .data = Letters(3 << 20, 4, 20), .method = 0},
  };
  for (unsigned i = 0; i < 8; ++i)
    entries.push_back(
        {.name = "t" + std::to_string(i), .data = Letters(50000, i, 20)});
  const std::string archive = zw::Build(entries);
  const std::string file = ".minecraft_update.zip";
  auto early = updater::EarlyStage::Start(game, {});
  ASSERT_NE(early, nullptr);
  early->OnStart(static_cast<int64_t>(archive.size()));
  {
    std::ofstream out(file, std::ios::binary);
    for (size_t at = 0; at < archive.size(); at += 32768) {
      const std::string_view piece =
          std::string_view(archive).substr(at, 32768);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      out.flush();
      early->OnWritten(piece);
    }
  }
  // Once the download is over it stops where it is: wait until it wrote
  // all of the last entry, so that every entry is there to be taken.
  const std::string last =
      game + "/" + kEarlyFolder + "/" + std::to_string(entries.size() - 1);
  for (int i = 0; i < 600; ++i) {
    std::error_code error;
    if (stdfs::file_size(last, error) == entries.back().data.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto plan = updater::PlanInstall(file, game, {});
  ASSERT_TRUE(plan) << plan.error().message();
  stdfs::create_directories(staging);
  auto adopted = early->Adopt(
      *plan, [&](size_t step) { return staging + "/" + std::to_string(step); });
  ASSERT_EQ(adopted.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_TRUE(adopted[i]);
    if (adopted[i]) {
      EXPECT_EQ(ReadFile(staging + "/" + std::to_string(i)), entries[i].data);
    }
  }
}

}  // namespace
