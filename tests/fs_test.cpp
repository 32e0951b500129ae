#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "support/tempdir.h"

namespace {

namespace fs = platform::fs;
using testsupport::TempDir;

TEST(Fs, CreateTruncateWritesAndCutsExistingContent) {
  TempDir dir;
  const std::string path = dir / "f";
  testsupport::WriteFile(path, "old content that is long");
  auto file = fs::CreateTruncate(path, 0666);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->WriteAll("new"));
  file->Close();
  EXPECT_EQ(testsupport::ReadFile(path), "new");
  auto read = fs::ReadFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "new");
}

TEST(Fs, ErrorsNameOperationPathAndReason) {
  TempDir dir;
  const std::string missing = dir / "no/such";
  auto open = fs::OpenRead(missing);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(),
            "open " + missing + ": No such file or directory");
  EXPECT_TRUE(fs::IsNotFound(open.error()));

  auto onFolder = fs::CreateTruncate(dir.path(), 0666);
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(onFolder.error().message(),
            "open " + dir.path() + ": is a directory");
  EXPECT_FALSE(fs::IsNotFound(onFolder.error()));

  auto created = fs::CreateTruncate(missing, 0666);
  ASSERT_FALSE(created);
  EXPECT_TRUE(fs::IsNotFound(created.error()));
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(Fs, RemoveTakesFilesAndEmptyFoldersOnly) {
  TempDir dir;
  testsupport::WriteFile(dir / "file", "x");
  ::chmod((dir / "file").c_str(), 0444);
  std::filesystem::create_directories(dir / "empty");
  testsupport::WriteFile(dir / "full/inner", "x");

  EXPECT_TRUE(fs::Remove(dir / "file"));
  EXPECT_TRUE(fs::Remove(dir / "empty"));
  base::Status full = fs::Remove(dir / "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "remove " + (dir / "full") + ": Directory not empty");
  EXPECT_FALSE(fs::IsNotFound(full.error()));
  EXPECT_EQ(full.error().kind(), base::ErrorKind::kIo);
  EXPECT_EQ(full.error().systemCode(), ENOTEMPTY);
  EXPECT_TRUE(std::filesystem::exists(dir / "full/inner"));

  base::Status gone = fs::Remove(dir / "file");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(fs::IsNotFound(gone.error()));
  EXPECT_TRUE(fs::IsNotFound(fs::Remove(dir / "nope/deeper").error()));
  EXPECT_TRUE(fs::IsNotFound(fs::Remove(dir / "full/inner/below").error()));
}

TEST(Fs, MkdirAllMakesParentsAndStopsAtFiles) {
  TempDir dir;
  EXPECT_TRUE(fs::MkdirAll(dir / "a/b/c/", 0777));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(fs::MkdirAll(dir / "a/b", 0777));

  testsupport::WriteFile(dir / "file", "x");
  base::Status blocked = fs::MkdirAll(dir / "file/sub/deeper", 0777);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "mkdir " + (dir / "file") + ": Not a directory");
}

// The calls an installation is built on, on both platforms.
TEST(Fs, CreateNewNeverReusesWhatIsThere) {
  TempDir dir;
  auto made = fs::CreateNew(dir / "new", 0666);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(made->WriteAll("fresh"));
  made->Close();
  EXPECT_EQ(testsupport::ReadFile(dir / "new"), "fresh");

  EXPECT_FALSE(fs::CreateNew(dir / "new", 0666));  // a file is there
  EXPECT_EQ(testsupport::ReadFile(dir / "new"), "fresh");
  auto onFolder = fs::CreateNew(dir.path(), 0666);
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(onFolder.error().message(),
            "open " + dir.path() + ": is a directory");
}

// An open file tells what it is: a regular file, its identity (the key
// its path gives) and how many names it has.
TEST(Fs, IdentityOfAnOpenFileCountsItsNames) {
  TempDir dir;
  const std::string path = dir / "a";
  auto file = fs::CreateNew(path, 0666);
  ASSERT_TRUE(file);
  auto one = fs::IdentityOf(*file);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->regular);
  EXPECT_EQ(one->links, 1u);
  EXPECT_EQ(one->key, fs::KeyOf(path));
  std::filesystem::create_hard_link(path, dir / "b");
  auto two = fs::IdentityOf(*file);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->links, 2u);
  EXPECT_EQ(two->key, one->key);
}

TEST(Fs, RenameReplacesFilesButNotFolders) {
  TempDir dir;
  testsupport::WriteFile(dir / "staged", "new");
  testsupport::WriteFile(dir / "target", "old, and longer");
  ASSERT_TRUE(fs::Rename(dir / "staged", dir / "target"));
  EXPECT_EQ(testsupport::ReadFile(dir / "target"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "staged"));

  testsupport::WriteFile(dir / "staged", "x");
  std::filesystem::create_directories(dir / "folder/inner");
  base::Status onFolder = fs::Rename(dir / "staged", dir / "folder");
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(onFolder.error().message(),
            "open " + (dir / "folder") + ": is a directory");
  EXPECT_TRUE(std::filesystem::exists(dir / "staged"));
}

TEST(Fs, StampMovesWithEveryChangeOfTheFile) {
  TempDir dir;
  const std::string file = dir / "file";
  EXPECT_FALSE(fs::StampOf(file));
  EXPECT_FALSE(fs::StampOf(dir.path()));  // a folder has none
  testsupport::WriteFile(file, "12345");
  auto first = fs::StampOf(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(fs::StampOf(file), first);  // looking changes nothing

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, same size",
       [&] {
         // The file system's clock may tick coarsely.
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         testsupport::WriteFile(file, "54321");
       }},
      {"replaced by a rename, same content",
       [&] {
         testsupport::WriteFile(dir / "other", "54321");
         ASSERT_TRUE(fs::Rename(dir / "other", file));
       }},
      {"grown", [&] { testsupport::WriteFile(file, "543210"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = fs::StampOf(file);
    c.change();
    auto after = fs::StampOf(file);
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
  }
}

TEST(Fs, StatTellsFilesFoldersAndMissingPaths) {
  TempDir dir;
  testsupport::WriteFile(dir / "file", "x");
  struct Case {
    std::string path;
    fs::Kind kind;
  } cases[] = {
      {dir / "file", fs::Kind::kFile},
      {dir.path(), fs::Kind::kFolder},
      {dir / "missing", fs::Kind::kMissing},
      {dir / "missing/below", fs::Kind::kMissing},
      {dir / "file/below", fs::Kind::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = fs::Stat(c.path);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->kind, c.kind);
  }
  EXPECT_TRUE(fs::SameFile(dir / "file", dir.path() + "/./file"));
  EXPECT_FALSE(fs::SameFile(dir / "file", dir.path()));
  EXPECT_FALSE(fs::SameFile(dir / "file", dir / "missing"));
}

// A file is known by what the file system says it is: one identity however
// its path is spelled, and its name as the folder stores it. The same
// expectations hold where letter case tells names apart (the other case
// finds nothing) and where it does not (it finds the file under its name).
TEST(Fs, IdentityAndStoredNameOfAFile) {
  TempDir dir;
  testsupport::WriteFile(dir / "File.txt", "x");
  testsupport::WriteFile(dir / "other.txt", "y");
  auto key = fs::LinkKeyOf(dir / "File.txt");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->names, 1u);
  auto spelled = fs::LinkKeyOf(dir.path() + "/./File.txt");
  ASSERT_TRUE(spelled);
  EXPECT_EQ(spelled->key, key->key);
  EXPECT_EQ(fs::KeyOf(dir / "File.txt"), key->key);
  EXPECT_NE(fs::LinkKeyOf(dir / "other.txt")->key, key->key);
  EXPECT_FALSE(fs::LinkKeyOf(dir / "missing"));
  if (auto folded = fs::LinkKeyOf(dir / "FILE.TXT")) {
    EXPECT_EQ(folded->key, key->key);  // a volume that ignores case
  }

  EXPECT_TRUE(fs::HasName(dir / "File.txt"));
  EXPECT_FALSE(fs::HasName(dir / "file.txt"));
  EXPECT_FALSE(fs::HasName(dir / "missing"));
  EXPECT_FALSE(fs::HasName(dir / "missing/File.txt"));

  // A second name makes a second entry of the same file.
  std::filesystem::create_hard_link(dir / "File.txt", dir / "link.txt");
  auto linked = fs::LinkKeyOf(dir / "link.txt");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->key, key->key);
  EXPECT_EQ(linked->names, 2u);
}

// A loop, not a recursion: hundreds of levels cost no stack.
TEST(Fs, MkdirAllMakesDeepPathsAndRemoveFolderAndFilesClearsOne) {
  TempDir dir;
  std::string deep = dir / "d";
  for (int i = 0; i < 300; ++i) deep += "/d";
  ASSERT_TRUE(fs::MkdirAll(deep, 0777));
  EXPECT_TRUE(fs::Stat(deep) && fs::Stat(deep)->kind == fs::Kind::kFolder);

  for (const char* name : {"1", "2", "3"})
    testsupport::WriteFile(dir / "flat/" + name, name);
  ASSERT_TRUE(fs::RemoveFolderAndFiles(dir / "flat"));
  EXPECT_FALSE(std::filesystem::exists(dir / "flat"));
  EXPECT_TRUE(fs::IsNotFound(fs::RemoveFolderAndFiles(dir / "flat").error()));
}

// A tree with links in it, and links in its place: the links go, what they
// point to stays.
TEST(Fs, RemoveTreeNeverFollowsALink) {
  namespace stdfs = std::filesystem;
  TempDir dir;
  testsupport::WriteFile(dir / "precious/a.txt", "a");
  testsupport::WriteFile(dir / "precious/in/b.txt", "b");
  testsupport::WriteFile(dir / "tree/f", "f");
  testsupport::WriteFile(dir / "tree/sub/deeper/g", "g");
  stdfs::create_directory_symlink(dir / "precious", dir / "tree/sub/to-folder");
  stdfs::create_symlink(dir / "precious/a.txt", dir / "tree/to-file");
  stdfs::create_directory_symlink(dir / "precious", dir / "link");
  ::chmod((dir / "tree/sub/deeper").c_str(), 0500);

  EXPECT_TRUE(fs::RemoveTree(dir / "tree"));
  EXPECT_TRUE(fs::RemoveTree(dir / "link"));
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
  EXPECT_FALSE(stdfs::is_symlink(dir / "link"));
  EXPECT_EQ(testsupport::ReadFile(dir / "precious/a.txt"), "a");
  EXPECT_EQ(testsupport::ReadFile(dir / "precious/in/b.txt"), "b");
  auto missing = fs::RemoveTree(dir / "tree");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotFound(missing.error()));

  auto info = fs::LinkStat(dir / "precious");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, fs::Kind::kFolder);
  stdfs::create_directory_symlink("nowhere", dir / "dangling");
  info = fs::LinkStat(dir / "dangling");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, fs::Kind::kFile);
  EXPECT_TRUE(info->link);
}

// MkdirAll tells which folders it made, so that a failed run can take
// them away again, parents included.
TEST(Fs, MkdirAllTellsWhatItMade) {
  TempDir dir;
  std::vector<std::string> made;
  ASSERT_TRUE(fs::MkdirAll(dir / "a/b/c", 0777, &made));
  EXPECT_EQ(made,
            (std::vector<std::string>{dir / "a", dir / "a/b", dir / "a/b/c"}));
  made.clear();
  ASSERT_TRUE(fs::MkdirAll(dir / "a/b/d", 0777, &made));
  EXPECT_EQ(made, std::vector<std::string>{dir / "a/b/d"});
}

TEST(Lock, OneHolderAtATimeAndNoFileLeft) {
  TempDir dir;
  const std::string path = dir / "run.lock";
  auto first = platform::lock::TryLock(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  auto second = platform::lock::TryLock(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->has_value());

  first->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto third = platform::lock::TryLock(path);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(third->has_value());

  auto nowhere = platform::lock::TryLock(dir / "missing/run.lock");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().message().starts_with(
      "open " + (dir / "missing/run.lock") + ": "));
}

}  // namespace
