// Installation on Windows: entry names with either separator, game folders
// in backslash and drive-letter form, names that would leave the game folder,
// read-only files and the system's own error texts.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/win32.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "support/zip/install_fixture.h"
#include "support/zip/zip_writer.h"
#include "updater/install.h"
#include "updater/recovery.h"
#include "updater/version_record.h"

namespace {

namespace stdfs = std::filesystem;
namespace zw = testsupport::zip;
using platform::win32::SystemText;
using testsupport::TempDir;
using zw::kDone;
using zw::kInsecure;
using zw::kStart;
using zw::Lines;
using zw::Tree;

// The temporary folder in the backslash form, with its drive letter.
std::string nativeDir(const TempDir& dir) {
  return stdfs::path(dir.path()).make_preferred().string();
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Every "@" in text replaced by the absolute folder.
std::string expand(std::string text, const std::string& absolute) {
  for (size_t at = text.find('@'); at != std::string::npos;
       at = text.find('@', at + absolute.size())) {
    text.replace(at, 1, absolute);
  }
  return text;
}

// Runs Upgrade and gives the lines it printed, without their time stamps;
// it succeeds exactly when it says so.
Lines upgrade(const std::string& archive, const std::string& folder,
              const std::vector<std::string>& oldFiles) {
  bool ok = false;
  Lines lines = zw::RunUpgrade(archive, folder, oldFiles, &ok);
  EXPECT_EQ(ok, !lines.empty() && lines.back() == kDone);
  return lines;
}

// Paths a broken name check would write to outside the temporary folder.
const char* const kEscapes[] = {"\\a.cfg", "C:\\a.cfg"};

struct Case {
  const char* name;
  std::vector<zw::Entry> entries;
  Tree before = {};                        // the working folder before the run
  std::vector<std::string> readOnly = {};  // paths in it marked read-only
  std::vector<std::string> oldFiles = {};
  std::string folder = "s\\game";    // the game folder as given; "@" is the
                                     // working folder's absolute path
  Lines lines = {kDone};             // after the first line; "@" as in folder
  Tree after = {};                   // the whole working folder afterwards
  const char* rawArchive = nullptr;  // bytes in place of an archive
};

const Case kCases[] = {
    {"backslash and slash names give one target; inner .. is cleaned away",
     {zw::File("mods\\a.jar", "first"), zw::File("mods/a.jar", "second"),
      zw::File("mods/../config/a.cfg", "cfg"), zw::Folder("mods\\sub/")},
     {"s\\"},
     {},
     {},
     "s\\game",
     {kDone},
     {"s\\", "s\\game\\", "s\\game\\config\\", "s\\game\\config\\a.cfg=cfg",
      "s\\game\\mods\\", "s\\game\\mods\\a.jar=second",
      "s\\game\\mods\\sub\\"}},
    {"a game folder with a drive letter, missing so far",
     {zw::File("mods/a.jar", "a")},
     {},
     {},
     {},
     "@\\new\\game",
     {kDone},
     {"new\\", "new\\game\\", "new\\game\\mods\\", "new\\game\\mods\\a.jar=a"}},
    {"a game folder with a drive letter and a trailing backslash",
     {zw::File("a.txt", "a")},
     {"game\\"},
     {},
     {},
     "@\\game\\",
     {kDone},
     {"game\\", "game\\a.txt=a"}},
    {"a file entry onto a folder names the target in backslash form",
     {zw::File("a", "a"), zw::File("mods/d", "d"), zw::File("b", "b")},
     {"s\\game\\mods\\d\\"},
     {},
     {},
     "s/game",
     {"Error unpacking update: open s\\game\\mods\\d: is a directory"},
     {"s\\", "s\\game\\", "s\\game\\mods\\", "s\\game\\mods\\d\\"}},
    {"a file entry onto a folder in a drive-letter game folder",
     {zw::File("d", "d")},
     {"game\\d\\"},
     {},
     {},
     "@\\game",
     {"Error unpacking update: open @\\game\\d: is a directory"},
     {"game\\", "game\\d\\"}},
    {"a device name is refused before anything changes",
     {zw::File("a", "a"), zw::File("config/aux.cfg", "x")},
     {"s\\"},
     {},
     {},
     "s\\game",
     {"Error unpacking update: open s\\game\\config\\aux.cfg: " +
      SystemText(ERROR_INVALID_NAME)},
     {"s\\"}},
    {"a character Windows refuses in a name too",
     {zw::File("a", "a"), zw::File("mods/a:stream", "x")},
     {"s\\"},
     {},
     {},
     "s\\game",
     {"Error unpacking update: open s\\game\\mods\\a:stream: " +
      SystemText(ERROR_INVALID_NAME)},
     {"s\\"}},
    // Old files, as listed, relative to the working folder.
    {"read-only files and empty folders go, missing paths are passed over",
     {zw::File("mods/new.jar", "n")},
     {"ro.jar=r", "s\\game\\mods\\old.jar=o", "s\\game\\empty\\", "abs.jar=x",
      "keep\\kept.jar=k"},
     {"ro.jar", "s\\game\\mods\\old.jar"},
     {"ro.jar", "s/game/mods/old.jar", "s\\game\\empty", "@\\abs.jar",
      "missing", "nowhere\\missing", "keep/nowhere/missing"},
     "s\\game",
     {kDone},
     {"keep\\", "keep\\kept.jar=k", "s\\", "s\\game\\", "s\\game\\mods\\",
      "s\\game\\mods\\new.jar=n"}},
    {"a folder with content fails the update, which changes nothing",
     {zw::File("new", "n")},
     {"a=a", "full\\x=x", "b=b", "s\\game\\"},
     {},
     {"a", "full", "b"},
     "s\\game",
     {"Error removing old files: remove full: " +
      SystemText(ERROR_DIR_NOT_EMPTY)},
     {"a=a", "b=b", "full\\", "full\\x=x", "s\\", "s\\game\\"}},
};

class UpgradeWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : kEscapes) ASSERT_FALSE(stdfs::exists(path)) << path;
  }
  void TearDown() override {
    for (const char* path : kEscapes) EXPECT_FALSE(stdfs::exists(path)) << path;
  }
};

TEST_F(UpgradeWindowsTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    work.Enter();
    const std::string root = nativeDir(work);
    ASSERT_EQ(root.substr(1, 2), ":\\") << root;
    zw::MakeTree(root, c.before);
    for (const std::string& path : c.readOnly) {
      ASSERT_TRUE(::SetFileAttributesW(
          platform::win32::Widen(root + "\\" + path).c_str(),
          FILE_ATTRIBUTE_READONLY))
          << path;
    }
    testsupport::WriteFile(root + "\\update.zip",
                           c.rawArchive ? c.rawArchive : zw::Build(c.entries));
    std::vector<std::string> oldFiles;
    for (const std::string& path : c.oldFiles)
      oldFiles.push_back(expand(path, root));
    Lines want = {kStart};
    for (const std::string& line : c.lines) want.push_back(expand(line, root));
    EXPECT_EQ(upgrade("update.zip", expand(c.folder, root), oldFiles), want);
    Tree after = c.after;
    std::sort(after.begin(), after.end());
    EXPECT_EQ(zw::TreeOf(root), after);
  }
}

// Each refused name ends the installation before anything is made, also for
// the entries before it.
TEST_F(UpgradeWindowsTest, NamesLeavingTheGameFolderAreRefused) {
  const std::string names[] = {
      "..\\a.cfg",
      "a/../../b",
      "/a.cfg",
      "\\a.cfg",
      "C:a.cfg",
      "C:\\a.cfg",
      "\\\\server\\share\\x",
  };
  for (const std::string& name : names) {
    for (bool asFolder : {false, true}) {
      SCOPED_TRACE(name + (asFolder ? " as folder" : " as file"));
      TempDir work;
      work.Enter();
      const std::string root = nativeDir(work);
      zw::MakeTree(root, {"s\\"});
      zw::Entry bad =
          asFolder ? zw::Folder(name + "/") : zw::File(name, "escaped");
      testsupport::WriteFile(
          root + "\\update.zip",
          zw::Build({zw::File("first", "1"), bad, zw::File("last", "2")}));
      EXPECT_EQ(upgrade("update.zip", "s\\game", {}),
                (Lines{kStart, kInsecure}));
      EXPECT_EQ(zw::TreeOf(root), (Tree{"s\\"}));
    }
  }
}

// A target file that cannot be replaced ends the installation with the
// failure to open it and keeps its content. A read-only one is found before
// anything changes; one held open by the running game only when it is moved
// aside, and then the entries before it are rolled back.
class BlockedTargetTest : public UpgradeWindowsTest {
 protected:
  void SetUp() override {
    UpgradeWindowsTest::SetUp();
    work_.Enter();
    root_ = nativeDir(work_);
    target_ = root_ + "\\s\\game\\config\\kept.cfg";
    testsupport::WriteFile(target_, "old");
    testsupport::WriteFile(
        root_ + "\\update.zip",
        zw::Build({zw::File("a", "a"), zw::File("config/kept.cfg", "new"),
                   zw::File("b", "b")}));
  }
  // codes: the failures the system may give (a rename over a file in use
  // is refused as access denied or as a sharing violation).
  void Check(std::vector<DWORD> codes, bool earlierInPlace) {
    Lines lines = upgrade("update.zip", "s\\game", {});
    std::vector<Lines> wants;
    for (DWORD code : codes) {
      wants.push_back(
          {kStart, "Error unpacking update: open s\\game\\config\\kept.cfg: " +
                       SystemText(code)});
    }
    EXPECT_NE(std::find(wants.begin(), wants.end(), lines), wants.end())
        << lines.back();
    Tree want = {"s\\", "s\\game\\", "s\\game\\config\\",
                 "s\\game\\config\\kept.cfg=old"};
    if (earlierInPlace) want.push_back("s\\game\\a=a");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(zw::TreeOf(root_), want);
  }
  TempDir work_;
  std::string root_;
  std::string target_;
};

TEST_F(BlockedTargetTest, ReadOnlyFile) {
  if (underWine()) {
    GTEST_SKIP() << "Wine maps read-only to Unix permissions, which root "
                    "overrides";
  }
  ASSERT_TRUE(::SetFileAttributesW(platform::win32::Widen(target_).c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  Check({ERROR_ACCESS_DENIED}, false);
}

// As a jar is while the game runs: open without write sharing.
TEST_F(BlockedTargetTest, FileHeldOpenByAnotherProgram) {
  HANDLE other =
      ::CreateFileW(platform::win32::Widen(target_).c_str(), GENERIC_READ,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  Check({ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED}, false);
  ::CloseHandle(other);
}

// The installation ended outright at each phase of its commit: after one
// more run (repair, then the update again unless the record says 2) the
// game folder is what a clean update makes of it, and nothing of the
// updater's is left in it or in the working folder.
TEST_F(UpgradeWindowsTest, KilledCommitsAreRepairedByTheNextRun) {
  const std::string helper = testsupport::ProgramDir() + "\\install_killed.exe";
  const Tree version1 = {"game\\.version.yml=version: 1\n",
                         "game\\config\\shaders=old shaders",
                         "game\\data\\d\\x=dx",
                         "game\\mods\\core.jar=core 1",
                         "game\\mods\\old.jar=old",
                         "game\\options.txt=the player's"};
  const std::vector<std::string> listed = {"game\\config\\shaders",
                                           "game\\data\\d\\x", "game\\data\\d",
                                           "game\\mods\\old.jar"};
  const std::string archive = zw::Build(
      {zw::Folder("config/shaders/"), zw::File("config/shaders/a.glsl", "a"),
       zw::File("data/d", "d is a file now"),
       zw::File("mods/core.jar", "core 2"), zw::File("mods/new.jar", "new"),
       zw::File("deep/er/n.txt", "n")});
  updater::MinecraftClient latest;
  latest.Version = 2;
  latest.ForgeVersion = "47.2.0";
  latest.UrlUpgrade = "https://quelt.test/pack.zip";
  latest.Files = listed;
  auto quietly = [&] {
    base::log::SetSink([](std::string_view) {});
    bool ok = updater::Upgrade("update.zip", "game", latest);
    base::log::SetSink(nullptr);
    return ok;
  };
  Tree want;
  {
    TempDir clean;
    clean.Enter();
    zw::MakeTree(nativeDir(clean), version1);
    testsupport::WriteFile(nativeDir(clean) + "\\update.zip", archive);
    EXPECT_TRUE(quietly());
    want = zw::TreeOf(nativeDir(clean));
  }
  const std::pair<const char*, size_t> kills[] = {
      {"journal", 0}, {"step", 0}, {"step", 6}, {"step", 13},
      {"record", 0},  {"done", 0}, {"clear", 1}};
  for (const auto& [point, n] : kills) {
    SCOPED_TRACE(std::string(point) + " " + std::to_string(n));
    TempDir work;
    work.Enter();
    const std::string root = nativeDir(work);
    zw::MakeTree(root, version1);
    testsupport::WriteFile(root + "\\update.zip", archive);
    std::vector<std::string> argv = {helper, point, std::to_string(n),
                                     "update.zip", "game"};
    argv.insert(argv.end(), listed.begin(), listed.end());
    ASSERT_EQ(testsupport::Spawn(argv), 42) << "the point was not reached";
    EXPECT_TRUE(updater::Recover("game"));
    auto record = updater::GetCurrentVerison("game");
    if (!record || record->Version != 2) {
      EXPECT_TRUE(quietly());
    }
    EXPECT_EQ(zw::TreeOf(root), want);
  }
}

}  // namespace
