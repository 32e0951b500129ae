#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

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

}  // namespace
