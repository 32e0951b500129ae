// The commit of an installation on Linux: blockers the check finds or the
// roll back undoes, listed folders that hold a player's file, and links
// planted at the updater's own names. Each run either lands whole or leaves
// the tree (modes and links included) and the record as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/bytes.h"
#include "support/tempdir.h"
#include "support/tree.h"
#include "support/zip/install_fixture.h"
#include "support/zip/zip_writer.h"
#include "updater/install.h"
#include "updater/recovery.h"

namespace {

namespace stdfs = std::filesystem;
namespace zw = testsupport::zip;
using testsupport::Noise;
using testsupport::SnapshotOf;
using testsupport::TempDir;
using zw::kDone;
using zw::kStart;
using zw::Lines;

const std::string kRecord = "version: 1\nforge_version: 47.1.0\n";

// Runs the next update (repair first, as a run does) with the record of
// version 2 and gives its lines without time stamps.
Lines update(const std::vector<std::string>& files, bool inGameFolder) {
  updater::MinecraftClient latest;
  latest.Version = 2;
  latest.ForgeVersion = "47.2.0";
  latest.Files = files;
  latest.FilesInGameFolder = inGameFolder;
  Lines lines;
  base::log::SetSink([&](std::string_view line) {
    std::string text(line.substr(20));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  });
  EXPECT_TRUE(updater::Recover("game"));
  updater::Upgrade("update.zip", "game", latest);
  base::log::SetSink(nullptr);
  return lines;
}

struct Blocker {
  const char* name;
  // Makes the blocker in the work folder; false: it cannot be made here.
  std::function<bool(const TempDir&)> make;
  std::function<void(const TempDir&)> unmake = [](const TempDir&) {};
  std::string line;  // after the first line
};

// The player's version 1; version 2 replaces core.jar, drops old-mod.jar
// and adds resourcepacks/big.zip, which the blocker stops after the other
// changes are done (or found by the check before any).
TEST(InstallCommit, BlockersChangeNothing) {
  const bool root = ::geteuid() == 0;
  const Blocker blockers[] = {
      {"resourcepacks is a link to a drive that is not there",
       [](const TempDir&) {
         stdfs::create_directory_symlink("/quelt-unmounted-drive/rp",
                                         "game/resourcepacks");
         return true;
       },
       [](const TempDir&) {},
       "Error unpacking update: mkdir game/resourcepacks: File exists"},
      {"a folder the player cannot write",
       [root](const TempDir&) {
         stdfs::create_directory("game/resourcepacks");
         // Root writes anywhere but into an immutable folder.
         return root ? std::system("chattr +i game/resourcepacks") == 0
                     : ::chmod("game/resourcepacks", 0555) == 0;
       },
       [root](const TempDir&) {
         if (root) (void)std::system("chattr -i game/resourcepacks");
       },
       "Error unpacking update: open game/resourcepacks/big.zip: Permission "
       "denied"},
      {"resourcepacks on a full 64 KiB file system",
       [](const TempDir& work) {
         stdfs::create_directory(work / "disk");
         if (std::system(("mount -t tmpfs -o size=64k tmpfs " + work / "disk" +
                          " 2>/dev/null")
                             .c_str()) != 0) {
           return false;
         }
         stdfs::create_directory_symlink(work / "disk", "game/resourcepacks");
         return true;
       },
       [](const TempDir& work) {
         (void)std::system(("umount " + work / "disk").c_str());
       },
       "Error unpacking update: write game/resourcepacks/big.zip: No space "
       "left on device"},
  };
  for (const Blocker& blocker : blockers) {
    SCOPED_TRACE(blocker.name);
    TempDir work;
    work.Enter();
    zw::MakeTree(work.path(),
                 {"game/mods/old-mod.jar=old", "game/mods/core.jar=core 1",
                  "game/.version.yml=" + kRecord});
    testsupport::WriteFile(
        work / "update.zip",
        zw::Build({zw::File("mods/core.jar", "core 2"),
                   zw::File("resourcepacks/big.zip", Noise(200000, 15))}));
    if (!blocker.make(work)) {
      std::cout << "skipped here: " << blocker.name << "\n";
      continue;
    }
    const auto before = SnapshotOf(work / "game");
    EXPECT_EQ(update({"game/mods/old-mod.jar"}, false),
              (Lines{kStart, blocker.line}));
    EXPECT_EQ(SnapshotOf(work / "game"), before);
    blocker.unmake(work);
  }
}

// A listed folder that still holds a player's file: as listed, it fails the
// update, which changes nothing; inside the game folder it is passed over,
// unless a new file needs its place.
TEST(InstallCommit, ListedFolderWithAPlayersFile) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool inGameFolder;
    std::vector<zw::Entry> entries;
    std::string line;  // after the first; kDone: it landed
  } cases[] = {
      {"as listed",
       {"game/shaderpacks/pack-shader.zip", "game/shaderpacks"},
       false,
       {zw::File("mods/new.jar", "new")},
       "Error removing old files: remove game/shaderpacks: Directory not "
       "empty"},
      {"inside the game folder",
       {"shaderpacks/pack-shader.zip", "shaderpacks", "shaderpacks/gone/x"},
       true,
       {zw::File("mods/new.jar", "new")},
       kDone},
      {"inside the game folder, a new file in its place",
       {"shaderpacks/pack-shader.zip", "shaderpacks"},
       true,
       {zw::File("mods/new.jar", "new"), zw::File("shaderpacks", "a file")},
       "Error removing old files: remove game/shaderpacks: Directory not "
       "empty"},
      {"a path that leaves the game folder",
       {"mods/old.jar", "../outside"},
       true,
       {zw::File("mods/new.jar", "new")},
       "Error removing old files: remove ../outside: not a path inside the "
       "game folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    work.Enter();
    zw::MakeTree(
        work.path(),
        {"game/shaderpacks/pack-shader.zip=pack",
         "game/shaderpacks/my-own-shader.zip=mine", "game/shaderpacks/gone/x=x",
         "game/mods/old.jar=old", "outside=o", "game/.version.yml=" + kRecord});
    testsupport::WriteFile(work / "update.zip", zw::Build(c.entries));
    const auto before = SnapshotOf(work.path());
    EXPECT_EQ(update(c.files, c.inGameFolder), (Lines{kStart, c.line}));
    if (c.line != kDone) {
      EXPECT_EQ(SnapshotOf(work.path()), before);
      continue;
    }
    // The pack's files and the folder they emptied go; the player's stay.
    EXPECT_EQ(zw::TreeOf("game/shaderpacks"),
              (zw::Tree{"my-own-shader.zip=mine"}));
    EXPECT_EQ(testsupport::ReadFile("game/mods/new.jar"), "new");
    EXPECT_TRUE(stdfs::exists("game/mods/old.jar"));
  }
}

// Links planted at the updater's own names, pointing at a folder of
// precious files: they are removed themselves, what they point to stays.
TEST(InstallCommit, LinksAtOwnNamesAreNeverFollowed) {
  for (const char* name :
       {".minecraft_update.staging", ".minecraft_update.backup",
        ".minecraft_update.journal"}) {
    for (const char* target : {"../precious", "."}) {
      SCOPED_TRACE(std::string(name) + " -> " + target);
      TempDir work;
      work.Enter();
      zw::MakeTree(work.path(),
                   {"precious/a.txt=a", "precious/b/c.txt=c",
                    "game/mods/core.jar=core 1", "game/options.txt=mine",
                    "game/.version.yml=" + kRecord});
      stdfs::create_directory_symlink(target, work / "game/" + name);
      testsupport::WriteFile(work / "update.zip",
                             zw::Build({zw::File("mods/core.jar", "core 2")}));
      const auto precious = SnapshotOf(work / "precious");
      EXPECT_EQ(update({}, true).back(), kDone);
      EXPECT_EQ(SnapshotOf(work / "precious"), precious);
      EXPECT_EQ(
          zw::TreeOf("game"),
          (zw::Tree{".version.yml=version: 2\nforge_version: "
                    "47.2.0\nurl_upgrade: \"\"\nfiles: []\n",
                    "mods/", "mods/core.jar=core 2", "options.txt=mine"}));
    }
  }
}

}  // namespace
