#include "updater/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "support/zip/install_fixture.h"
#include "support/zip/zip_writer.h"
#include "updater/recovery.h"
#include "updater/version_record.h"

namespace {

namespace stdfs = std::filesystem;
namespace zw = testsupport::zip;
using testsupport::TempDir;
using zw::kDone;
using zw::kInsecure;
using zw::kStart;
using zw::Lines;
using zw::Tree;

// Names a broken check would write outside the temporary folder with; the
// test asserts they never appear.
const char* const kEscapes[] = {"/quelt-escape.cfg", "/tmp/quelt-escape.cfg"};

struct Case {
  const char* name;
  std::vector<zw::Entry> entries;
  Tree before = {};  // the tree in the working folder before the run
  std::vector<std::string> oldFiles = {};
  std::string folder = "s/game";  // the game folder, as given
  Lines lines = {};               // after the first line
  Tree after = {};                // the whole tree afterwards
  zw::Options options = {};
  const char* rawArchive = nullptr;  // bytes to use in place of an archive
};

// The game folder sits two levels down so that a name climbing out of it
// shows in the tree; the whole working folder is compared afterwards.
const Case kCases[] = {
    {"an archive without entries creates nothing",
     {},
     {"s/"},
     {},
     "s/game",
     {kDone},
     {"s/"}},
    {"folder and file entries",
     {zw::Folder("mods/"), zw::File("mods/a.jar", "jar a"),
      zw::File("config/b/c.cfg", "c"), zw::Folder("made/"),
      zw::File("made/below/d.cfg", "d")},
     {"s/"},
     {},
     "s/game",
     {kDone},
     {"s/", "s/game/", "s/game/config/", "s/game/config/b/",
      "s/game/config/b/c.cfg=c", "s/game/made/", "s/game/made/below/",
      "s/game/made/below/d.cfg=d", "s/game/mods/", "s/game/mods/a.jar=jar a"}},
    {"a missing game folder is made with its parents",
     {zw::File("a.txt", "a")},
     {},
     {},
     "new/deeper/game",
     {kDone},
     {"new/", "new/deeper/", "new/deeper/game/", "new/deeper/game/a.txt=a"}},
    {"an empty game folder places entries in the working folder",
     {zw::File("mods/a.jar", "a")},
     {},
     {},
     "",
     {kDone},
     {"mods/", "mods/a.jar=a"}},
    {"existing files are replaced and the later of two names wins",
     {zw::File("a.txt", "first"), zw::File("b.txt", "new b"),
      zw::File("a.txt", "second")},
     {"s/game/a.txt=old a, longer than the new", "s/game/b.txt=old b",
      "s/game/keep=k"},
     {},
     "s/game",
     {kDone},
     {"s/", "s/game/", "s/game/a.txt=second", "s/game/b.txt=new b",
      "s/game/keep=k"}},
    {"backslashes separate like slashes; inner .. is cleaned away",
     {zw::File("mods\\sub\\a.jar", "a"), zw::File("mods/sub/b.jar", "b"),
      zw::File("mods/../config/a.cfg", "cfg"), zw::File("x\\..\\y.txt", "y")},
     {},
     {},
     "s/game",
     {kDone},
     {"s/", "s/game/", "s/game/config/", "s/game/config/a.cfg=cfg",
      "s/game/mods/", "s/game/mods/sub/", "s/game/mods/sub/a.jar=a",
      "s/game/mods/sub/b.jar=b", "s/game/y.txt=y"}},
    {"a name ending in a backslash without folder mark is a file",
     {zw::File("notes\\", "text")},
     {},
     {},
     "s/game",
     {kDone},
     {"s/", "s/game/", "s/game/notes=text"}},
    {"an empty folder name only makes the game folder",
     {zw::Folder(""), zw::Folder("./")},
     {},
     {},
     "s/game",
     {kDone},
     {"s/", "s/game/"}},
    {"an empty file name targets the game folder itself",
     {zw::File("a", "a"), zw::File("", "x"), zw::File("b", "b")},
     {},
     {},
     "s/game",
     {"Error unpacking update: open s/game: is a directory"},
     {}},
    {"a folder entry blocked by a file is passed over, a file below it is not",
     {zw::Folder("x/"), zw::File("y", "y"), zw::File("x/inner", "i")},
     {"s/game/x=a file"},
     {},
     "s/game",
     {"Error unpacking update: mkdir s/game/x: Not a directory"},
     {"s/", "s/game/", "s/game/x=a file"}},
    {"a file entry onto a folder",
     {zw::File("d", "d")},
     {"s/game/d/"},
     {},
     "s/game",
     {"Error unpacking update: open s/game/d: is a directory"},
     {"s/", "s/game/", "s/game/d/"}},
    {"folder entries carrying data, even damaged, unpack without reading it",
     {{.name = "dir/", .data = "x", .method = 8, .payload = "\x07garbage"},
      {.name = "dir2/", .data = "", .method = 12}},
     {},
     {},
     "s/game",
     {kDone},
     {"s/", "s/game/", "s/game/dir/", "s/game/dir2/"}},
    {"methods 12 and 14 end the unpacking when reached",
     {zw::File("a", "a"),
      {.name = "b", .data = "b", .method = 12},
      zw::File("c", "c")},
     {},
     {},
     "s/game",
     {"Error unpacking update: zip: unsupported compression algorithm"},
     {}},
    {"method 14 too",
     {{.name = "b", .data = "b", .method = 14}},
     {},
     {},
     "s/game",
     {"Error unpacking update: zip: unsupported compression algorithm"},
     {}},
    {"a CRC-32 mismatch changes nothing, not even the files before it",
     {zw::File("a", "new a"),
      {.name = "b", .data = "all of b", .crc = 0x1234},
      zw::File("c", "c")},
     {"s/game/a=old a", "s/game/b=old b"},
     {},
     "s/game",
     {"Error unpacking update: zip: checksum error"},
     {"s/", "s/game/", "s/game/a=old a", "s/game/b=old b"}},
    {"damaged deflate data: no folder made for the game folder stays",
     {{.name = "a", .data = "abc", .payload = "\x07"}},
     {},
     {},
     "s/game",
     {"Error unpacking update: flate: corrupt input before offset 1"},
     {}},
    {"an encrypted entry is refused before anything changes",
     {zw::File("a", "new a"),
      {.name = "b", .data = "b", .extraFlags = 0x1},
      zw::File("c", "c")},
     {"s/game/a=old a"},
     {"s/game/a"},
     "s/game",
     {"Error unpacking update: zip: encrypted entries are not supported"},
     {"s/", "s/game/", "s/game/a=old a"}},
    {"entries sharing one local entry are refused",
     {zw::File("a", "data"), {.name = "b", .data = "data", .localOf = 0}},
     {"s/game/a=old a"},
     {},
     "s/game",
     {"Error unpacking update: zip: not a valid zip file"},
     {"s/", "s/game/", "s/game/a=old a"}},
    {"a name with a NUL byte is refused before anything changes",
     {zw::File("a", "new a"), zw::File(std::string("b\0c/d", 5), "x")},
     {"s/game/a=old a"},
     {},
     "s/game",
     {std::string("Error unpacking update: open s/game/b\0c/d: Invalid "
                  "argument",
                  59)},
     {"s/", "s/game/", "s/game/a=old a"}},
    {"an earlier file entry where a later one needs a folder",
     {zw::File("x", "x"), zw::File("x/inner", "i")},
     {"s/game/keep=k"},
     {},
     "s/game",
     {"Error unpacking update: mkdir s/game/x: Not a directory"},
     {"s/", "s/game/", "s/game/keep=k"}},
    {"an earlier folder entry where a later file goes",
     {zw::Folder("d/"), zw::File("d", "d")},
     {},
     {},
     "s/game",
     {"Error unpacking update: open s/game/d: is a directory"},
     {}},
    {"a listed old file or empty folder in the way blocks nothing",
     {zw::File("x/inner", "i"), zw::File("e", "e")},
     {"s/game/x=old file", "s/game/e/"},
     {"s/game/x", "s/game/e"},
     "s/game",
     {kDone},
     {"s/", "s/game/", "s/game/e=e", "s/game/x/", "s/game/x/inner=i"}},
    {"entries stored in every layout",
     {{.name = "z64/a", .data = "zip64", .zip64 = true},
      {.name = "desc",
       .data = "descriptor",
       .method = 0,
       .dataDescriptor = true},
      {.name = "nosig",
       .data = "no signature",
       .dataDescriptor = true,
       .descriptorSignature = false}},
     {},
     {},
     "s/game",
     {kDone},
     {"s/", "s/game/", "s/game/desc=descriptor", "s/game/nosig=no signature",
      "s/game/z64/", "s/game/z64/a=zip64"},
     {.prefix = "#!/bin/sh\n", .comment = "c", .zip64End = true}},
    // Old files.
    {"old files go first, as listed, relative to the working folder",
     {zw::File("mods/new.jar", "n")},
     {"mods/old.jar=o", "s/game/mods/old.jar=in game", "s/game/empty/", "ro=r"},
     {"mods/old.jar", "s/game/empty", "missing", "nowhere/missing", "ro/below"},
     "s/game",
     {kDone},
     {"mods/", "s/", "s/game/", "s/game/mods/", "s/game/mods/new.jar=n",
      "s/game/mods/old.jar=in game", "ro=r"}},
    {"a listed folder with content fails the update, which changes nothing",
     {zw::File("new", "n")},
     {"a=a", "full/x=x", "b=b", "s/game/old=o"},
     {"a", "full", "b", "s/game/old"},
     "s/game",
     {"Error removing old files: remove full: Directory not empty"},
     {"a=a", "b=b", "full/", "full/x=x", "s/", "s/game/", "s/game/old=o"}},
    {"listed files empty a listed folder in time, in any order",
     {zw::File("e", "file where the folder was")},
     {"d/x=x", "d/sub/y=y", "s/game/e/"},
     {"d/sub", "d", "d/x", "d/sub/y", "s/game/e"},
     "s/game",
     {kDone},
     {"s/", "s/game/", "s/game/e=file where the folder was"}},
    {"an archive that is not one removes no old file",
     {},
     {"a=a"},
     {"a"},
     "s/game",
     {"Error unpacking update: zip: not a valid zip file"},
     {"a=a"},
     {},
     "not a ZIP archive"},
};

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : kEscapes) ASSERT_FALSE(stdfs::exists(path)) << path;
    dir_.Enter();
  }
  void TearDown() override {
    for (const char* path : kEscapes) EXPECT_FALSE(stdfs::exists(path)) << path;
  }
  TempDir dir_;
};

TEST_F(UpgradeTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    work.Enter();
    zw::MakeTree(work.path(), c.before);
    testsupport::WriteFile(
        work / "update.zip",
        c.rawArchive ? c.rawArchive : zw::Build(c.entries, c.options));
    bool ok = false;
    Lines lines = zw::RunUpgrade("update.zip", c.folder, c.oldFiles, &ok);
    Lines want = {kStart};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, want);
    EXPECT_EQ(ok, want.back() == kDone);
    Tree after = c.after;
    std::sort(after.begin(), after.end());
    EXPECT_EQ(zw::TreeOf(work.path()), after);
  }
}

// Each refused name ends the installation before anything is made, also for
// the entries before it.
TEST_F(UpgradeTest, NamesLeavingTheGameFolderAreRefused) {
  const std::string names[] = {
      "../a.cfg",
      "a/../../b",
      "/quelt-escape.cfg",
      "\\quelt-escape.cfg",
      "//server/share/x",
      "C:a.cfg",
      "C:\\a.cfg",
      "c:/a.cfg",
      "..\\a.cfg",
      "a\\..\\..\\b",
      "./../a",
      "..",
      "../../../../../../../../tmp/quelt-escape.cfg",
      // Elements that Windows reads as ".." once it drops trailing dots and
      // spaces.
      ".. /a.cfg",
      "mods/.../x",
      "... ",
  };
  for (const std::string& name : names) {
    for (bool asFolder : {false, true}) {
      SCOPED_TRACE(name + (asFolder ? " as folder" : " as file"));
      TempDir work;
      work.Enter();
      zw::MakeTree(work.path(), {"s/"});
      zw::Entry bad = asFolder ? zw::Folder(name) : zw::File(name, "escaped");
      testsupport::WriteFile(
          work / "update.zip",
          zw::Build({zw::File("first", "1"), bad, zw::File("last", "2")}));
      EXPECT_EQ(zw::RunUpgrade("update.zip", "s/game", {}),
                (Lines{kStart, kInsecure}));
      EXPECT_EQ(zw::TreeOf(work.path()), (Tree{"s/"}));
    }
  }
}

TEST_F(UpgradeTest, ArchiveFailuresLeaveTheOldFiles) {
  zw::MakeTree(dir_.path(), {"old=o"});
  EXPECT_EQ(zw::RunUpgrade("update.zip", "game", {"old"}),
            (Lines{kStart,
                   "Error unpacking update: open update.zip: No such file or "
                   "directory"}));
  EXPECT_TRUE(stdfs::exists("old"));
  EXPECT_FALSE(stdfs::exists("game"));
}

TEST_F(UpgradeTest, ReadOnlyOldFilesAreRemoved) {
  zw::MakeTree(dir_.path(), {"ro=r"});
  ::chmod("ro", 0444);
  testsupport::WriteFile(dir_ / "update.zip", zw::Build({}));
  EXPECT_EQ(zw::RunUpgrade("update.zip", "game", {"ro"}),
            (Lines{kStart, kDone}));
  EXPECT_FALSE(stdfs::exists("ro"));
}

// Files are always ordinary writable files without the archive's mode or
// time; folders keep their bits but stay usable for the owner.
TEST_F(UpgradeTest, AttributesAndKinds) {
  testsupport::WriteFile(
      dir_ / "update.zip",
      zw::Build({
          {.name = "dos-ro.txt",
           .data = "r",
           .creator = zw::kMsDos,
           .attributes = 0x01},
          {.name = "exec.sh",
           .data = "#!",
           .attributes = zw::UnixAttributes(0100755)},
          {.name = "link",
           .data = "target/file",
           .attributes = zw::UnixAttributes(0120777)},
          {.name = "ntfs-dir", .creator = zw::kNtfs, .attributes = 0x10},
          {.name = "dos-ro-dir/", .creator = zw::kMsDos, .attributes = 0x11},
          {.name = "dos-ro-dir/in.txt", .data = "in"},
          {.name = "unix-dir",
           .creator = zw::kOsX,
           .attributes = zw::UnixAttributes(040500)},
          {.name = "unix-dir/in.txt", .data = "in"},
          {.name = "bare-dir/", .creator = zw::kMsDos, .attributes = 0},
          {.name = "bare-dir/in.txt", .data = "in"},
          {.name = "other-dir", .creator = 10, .attributes = 0x10},
      }));
  const mode_t mask = ::umask(022);
  EXPECT_EQ(zw::RunUpgrade("update.zip", "game", {}), (Lines{kStart, kDone}));
  ::umask(mask);
  EXPECT_EQ(zw::TreeOf("game"),
            (Tree{"bare-dir/", "bare-dir/in.txt=in", "dos-ro-dir/",
                  "dos-ro-dir/in.txt=in", "dos-ro.txt=r", "exec.sh=#!",
                  "link=target/file", "ntfs-dir/", "other-dir=", "unix-dir/",
                  "unix-dir/in.txt=in"}));
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  for (const char* path :
       {"game/dos-ro.txt", "game/exec.sh", "game/link", "game/other-dir"}) {
    EXPECT_EQ(modeOf(path), 0644u) << path;
  }
  EXPECT_EQ(modeOf("game/dos-ro-dir"), 0755u);
  EXPECT_EQ(modeOf("game/unix-dir"), 0700u);
  EXPECT_EQ(modeOf("game/bare-dir"), 0744u);
  EXPECT_EQ(modeOf("game/ntfs-dir"), 0755u);
  // The archive's time (2025-01-01) is not applied.
  auto age = stdfs::file_time_type::clock::now() -
             stdfs::last_write_time("game/exec.sh");
  EXPECT_LT(age, std::chrono::hours(1));
}

// Archives made by the common tools unpack to the tree they were made from;
// a symbolic link arrives as a file holding its target, or its target's
// content when the tool followed it.
TEST_F(UpgradeTest, ArchivesFromZipAndBsdtar) {
  const Tree source = {"src/",
                       "src/config/",
                       "src/config/a.cfg=a = 1\n",
                       "src/empty/",
                       "src/mods/",
                       "src/mods/big.jar=" + std::string(300000, 'j'),
                       "src/mods/x.jar=x",
                       "src/readme.txt=hello\n"};
  zw::MakeTree(dir_.path(), source);
  stdfs::create_symlink("x.jar", "src/mods/link");
  struct Tool {
    const char* name;
    const char* command;
    const char* link;
  } tools[] = {
      {"zip", "cd src && zip -q -r -X ../update.zip .", "x"},
      {"zip into a pipe: data descriptors",
       "cd src && zip -q -r -X -y - . > ../update.zip", "x.jar"},
      {"zip, stored, ZIP64 fields",
       "cd src && zip -q -0 -fz -r -X ../update.zip .", "x"},
      {"bsdtar", "bsdtar --format zip -cf update.zip -C src .", "x.jar"},
      {"bsdtar, stored",
       "bsdtar --format zip --options zip:compression=store -cf update.zip -C "
       "src .",
       "x.jar"},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    stdfs::remove("update.zip");
    stdfs::remove_all("game");
    ASSERT_EQ(std::system(tool.command), 0);
    EXPECT_EQ(zw::RunUpgrade("update.zip", "game", {}), (Lines{kStart, kDone}));
    Tree want = {std::string("mods/link=") + tool.link};
    for (const std::string& item : source) {
      if (item != "src/") want.push_back(item.substr(4));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(zw::TreeOf("game"), want);
  }
}

// A replaced file keeps its permission bits, as a truncated one would; a
// target reached through a link to a folder on another file system is
// copied there and then renamed into place.
TEST_F(UpgradeTest, ReplacedFilesKeepTheirModeAndLinkedFoldersStillInstall) {
  zw::MakeTree(dir_.path(), {"game/run.sh=old", "game/plain.txt=old"});
  ::chmod("game/run.sh", 0750);
  testsupport::WriteFile(
      dir_ / "update.zip",
      zw::Build({zw::File("run.sh", "new script"), zw::File("plain.txt", "new"),
                 zw::File("mods/a.jar", "jar a")}));
  struct stat here {
  }, shm{};
  const bool otherFs = ::stat(dir_.path().c_str(), &here) == 0 &&
                       ::stat("/dev/shm", &shm) == 0 &&
                       here.st_dev != shm.st_dev &&
                       ::access("/dev/shm", W_OK) == 0;
  const std::string linked =
      "/dev/shm/quelt-linked-mods-" + std::to_string(::getpid());
  struct RemoveAll {
    std::string path;
    ~RemoveAll() {
      std::error_code ec;
      stdfs::remove_all(path, ec);
    }
  } cleanup{linked};
  if (otherFs) {
    stdfs::create_directories(linked);
    stdfs::create_directory_symlink(linked, "game/mods");
    testsupport::WriteFile(linked + "/a.jar", "old jar");
  }
  const mode_t mask = ::umask(022);
  EXPECT_EQ(zw::RunUpgrade("update.zip", "game", {}), (Lines{kStart, kDone}));
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat("game/run.sh", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(testsupport::ReadFile("game/run.sh"), "new script");
  ASSERT_EQ(::stat("game/plain.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (otherFs) {
    EXPECT_TRUE(stdfs::is_symlink("game/mods"));
    EXPECT_EQ(testsupport::ReadFile(linked + "/a.jar"), "jar a");
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(linked))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.jar"});
  } else {
    std::cout << "no second file system at /dev/shm: the linked folder is "
                 "not tried\n";
  }
}

// Version 2 as the kill helper installs it.
updater::MinecraftClient version2(std::vector<std::string> files) {
  updater::MinecraftClient latest;
  latest.Version = 2;
  latest.ForgeVersion = "47.2.0";
  latest.UrlUpgrade = "https://quelt.test/pack.zip";
  latest.Files = std::move(files);
  return latest;
}

// A player's game folder at version 1, and a release that turns the file
// config/shaders into a folder and the folder data/d into a file, replaces
// a jar, drops one and adds files in new folders.
const Tree kVersion1 = {"game/.version.yml=version: 1\n",
                        "game/config/shaders=old shaders",
                        "game/data/d/x=dx",
                        "game/mods/core.jar=core 1",
                        "game/mods/old.jar=old",
                        "game/options.txt=the player's"};
const std::vector<std::string> kListed = {
    "game/config/shaders", "game/data/d/x", "game/data/d", "game/mods/old.jar"};
std::vector<zw::Entry> version2Entries() {
  return {zw::Folder("config/shaders/"),
          zw::File("config/shaders/a.glsl", "a"),
          zw::File("data/d", "d is a file now"),
          zw::File("mods/core.jar", "core 2"),
          zw::File("mods/new.jar", "new"),
          zw::File("deep/er/n.txt", "n")};
}

// The next run: repair, then the update again unless the record says 2.
Lines nextRun(const std::vector<std::string>& listed) {
  Lines lines;
  base::log::SetSink([&](std::string_view line) {
    lines.push_back(std::string(line.substr(20)));
  });
  const bool repaired = updater::Recover("game");
  base::log::SetSink(nullptr);
  EXPECT_TRUE(repaired) << (lines.empty() ? "" : lines.back());
  auto record = updater::GetCurrentVerison("game");
  if (record && record->Version == 2) return lines;
  lines.clear();
  base::log::SetSink([&](std::string_view line) {
    std::string text(line.substr(20));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  });
  updater::Upgrade("update.zip", "game", version2(listed));
  base::log::SetSink(nullptr);
  return lines;
}

// The installation ended outright at each phase of its commit (journal on
// the disk, moves half done, record renamed, clean-up half done, and while a
// failed commit was being undone): after one more run the game folder is,
// byte for byte, what a clean update makes of it, and nothing of the
// updater's is left in it or in the working folder.
TEST_F(UpgradeTest, KilledCommitsAreRepairedByTheNextRun) {
  const std::string helper = testsupport::ProgramDir() + "/install_killed";
  struct Kill {
    const char* point;
    size_t n;
    bool fails = false;  // a listed folder keeps the player's file
  } kills[] = {
      {"journal", 0},    {"step", 0},          {"step", 4},
      {"step", 9},       {"step", 13},         {"record", 0},
      {"done", 0},       {"clear", 0},         {"clear", 1},
      {"undo", 2, true}, {"journal", 0, true}, {"clear", 1, true},
  };
  for (const Kill& kill : kills) {
    SCOPED_TRACE(std::string(kill.point) + " " + std::to_string(kill.n) +
                 (kill.fails ? " (failing update)" : ""));
    std::vector<std::string> listed = kListed;
    Tree before = kVersion1;
    if (kill.fails) {
      listed.push_back("game/player");
      before.push_back("game/player/mine=mine");
    }
    // What a clean run makes of the same folder.
    Tree want;
    {
      TempDir clean;
      clean.Enter();
      zw::MakeTree(clean.path(), before);
      testsupport::WriteFile(clean / "update.zip",
                             zw::Build(version2Entries()));
      bool ok = false;
      base::log::SetSink([](std::string_view) {});
      ok = updater::Upgrade("update.zip", "game", version2(listed));
      base::log::SetSink(nullptr);
      EXPECT_EQ(ok, !kill.fails);
      want = zw::TreeOf(clean.path());
    }
    if (kill.fails) {
      Tree unchanged = before;
      std::sort(unchanged.begin(), unchanged.end());
      for (const char* folder : {"game/", "game/config/", "game/data/",
                                 "game/data/d/", "game/mods/", "game/player/"})
        unchanged.push_back(folder);
      std::sort(unchanged.begin(), unchanged.end());
      EXPECT_EQ(want, unchanged);
    }
    TempDir work;
    work.Enter();
    zw::MakeTree(work.path(), before);
    testsupport::WriteFile(work / "update.zip", zw::Build(version2Entries()));
    std::vector<std::string> argv = {helper, kill.point, std::to_string(kill.n),
                                     "update.zip", "game"};
    argv.insert(argv.end(), listed.begin(), listed.end());
    ASSERT_EQ(testsupport::Spawn(argv), 42) << "the point was not reached";
    Lines lines = nextRun(listed);
    if (!kill.fails && !lines.empty()) {
      EXPECT_EQ(lines.back(), kDone);
    }
    EXPECT_EQ(zw::TreeOf(work.path()), want);
  }
}

// Entries at the updater's own names are refused before anything changes,
// with an error that names them; a file entry at the version record's name
// is passed over (the record replaces it anyway).
TEST_F(UpgradeTest, OwnNamesAreNoEntryNames) {
  const std::vector<zw::Entry> refused[] = {
      {zw::File(".minecraft_update.staging/2", "x")},
      {zw::File(".minecraft_update.staging/sub/x", "x")},
      {zw::Folder(".minecraft_update.backup/")},
      {zw::File(".minecraft_update.journal", "x")},
      {zw::File(".minecraft_update.lock", "x")},
      {zw::File(".minecraft_update.zip", "x")},
      {zw::File(".minecraft_update.zip.lock", "x")},
      {zw::File(".version.yml.new", "x")},
      {zw::File("./mods/../.minecraft_update.zip", "x")},
      {zw::Folder(".version.yml/")},
      {zw::File(".version.yml/inner", "x")},
  };
  for (const auto& entries : refused) {
    SCOPED_TRACE(entries[0].name);
    TempDir work;
    work.Enter();
    zw::MakeTree(work.path(), {"game/a=old a", "game/.version.yml=version: 1"});
    std::vector<zw::Entry> all = {zw::File("a", "new a")};
    all.insert(all.end(), entries.begin(), entries.end());
    testsupport::WriteFile(work / "update.zip", zw::Build(all));
    const Tree before = zw::TreeOf(work.path());
    EXPECT_EQ(zw::RunUpgrade("update.zip", "game", {}),
              (Lines{kStart, "Error unpacking update: zip: " + entries[0].name +
                                 ": the name of one of the updater's own "
                                 "files"}));
    EXPECT_EQ(zw::TreeOf(work.path()), before);
  }

  TempDir work;
  work.Enter();
  zw::MakeTree(work.path(), {"game/.version.yml=version: 1"});
  testsupport::WriteFile(
      work / "update.zip",
      zw::Build({zw::File(".version.yml", "version: 99"), zw::File("a", "a")}));
  EXPECT_EQ(zw::RunUpgrade("update.zip", "game", {}), (Lines{kStart, kDone}));
  EXPECT_EQ(zw::TreeOf("game"), (Tree{".version.yml=version: 1", "a=a"}));
}

}  // namespace
