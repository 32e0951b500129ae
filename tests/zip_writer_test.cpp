// The archive writer, read back with the updater's own reader and with
// other tools: contents, folders, the stored-or-deflated choice, the entry
// digests and the pinned directory, large files, fixed bytes and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "support/bytes.h"
#include "support/tempdir.h"
#include "zip/writer.h"
#include "zip/zip.h"

namespace {

using testsupport::Noise;
using testsupport::TempDir;
using testsupport::Text;
using testsupport::WriteFile;

std::string readEntry(zip::Archive& archive, const zip::Entry& entry) {
  auto reader = archive.OpenEntry(entry);
  EXPECT_TRUE(reader);
  std::string out, buffer(4096, '\0');
  for (;;) {
    auto n = reader->Read(buffer.data(), buffer.size());
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) break;
    out.append(buffer.data(), *n);
  }
  return out;
}

TEST(ZipWriter, WritesWhatTheReaderGivesBackStoringWhatDoesNotShrink) {
  TempDir dir;
  struct Case {
    std::string name, content;
    uint16_t method;
  } cases[] = {
      {"config/", "", 0},
      {"config/empty.cfg", "", 0},
      {"config/tiny.cfg", "x", 0},  // deflate would be longer
      {"config/text.cfg", Text(5000), 8},
      {"mods/noise.jar", Noise(600 * 1024, 1), 0},  // judged from a sample
      {"mods/text.dat", Text(3 * zip::kSampleBytes), 8},
      {"mods/small-noise.bin", Noise(1000, 2), 0},
  };
  std::vector<zip::NewEntry> entries;
  for (const Case& c : cases) {
    std::string path = dir / ("src/" + c.name);
    if (!c.name.ends_with('/')) WriteFile(path, c.content);
    entries.push_back({c.name, path});
  }
  uint64_t contentSeen = 0;
  std::string output;
  zip::WriteOptions options;
  options.threads = 3;
  options.onEntry = [&](uint64_t n) { contentSeen += n; };
  options.onOutput = [&](std::string_view b) { output.append(b); };
  auto summary = zip::WriteArchive(dir / "out.zip", entries, options);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->entries, std::size(cases));
  EXPECT_EQ(summary->contentBytes, contentSeen);
  EXPECT_EQ(output, testsupport::ReadFile(dir / "out.zip"));
  EXPECT_EQ(summary->archiveBytes, output.size());

  auto archive = zip::Archive::Open(dir / "out.zip");
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_EQ(archive->entries().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const zip::Entry& e = archive->entries()[i];
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(e.name, cases[i].name);
    EXPECT_EQ(e.method, cases[i].method);
    EXPECT_EQ(e.creatorSystem, 3);
    EXPECT_EQ(e.externalAttributes >> 16,
              cases[i].name.ends_with('/') ? 040755u : 0100644u);
    EXPECT_EQ(readEntry(*archive, e), cases[i].content);
    // Each file carries the digest of its content; no data descriptors.
    EXPECT_EQ(e.sha256, cases[i].name.ends_with('/')
                            ? ""
                            : crypto::Sha256Hex(cases[i].content));
    EXPECT_FALSE(e.hasDataDescriptor());
  }

  // The summary pins the directory: the headers only, up to the end record.
  ASSERT_LT(summary->directoryOffset + summary->directorySize, output.size());
  const std::string directory =
      output.substr(summary->directoryOffset, summary->directorySize);
  EXPECT_EQ(summary->directorySha256, crypto::Sha256Hex(directory));
  EXPECT_EQ(directory.substr(0, 4), "PK\x01\x02");
  EXPECT_EQ(output.substr(summary->directoryOffset + summary->directorySize, 4),
            "PK\x05\x06");

  // The same input gives the same bytes, whatever the number of threads.
  options.threads = 1;
  options.onOutput = nullptr;
  ASSERT_TRUE(zip::WriteArchive(dir / "again.zip", entries, options));
  EXPECT_EQ(testsupport::ReadFile(dir / "again.zip"), output);
}

// Files too large to deflate in memory are deflated as a stream through a
// temporary file; one whose start compresses but whose whole does not is
// stored. Nothing temporary stays, and the bytes do not depend on threads.
TEST(ZipWriter, LargeFilesStreamWithTheSameBytes) {
  TempDir dir;
  const uint64_t large = zip::kInMemoryBytes + 1000;
  // Its sample shrinks by 3% (zeros at its end), the whole grows.
  std::string mixed = Noise(zip::kSampleBytes - 2000, 3);
  mixed += std::string(2000, '\0');
  mixed += Noise(large - mixed.size(), 4);
  struct Case {
    std::string name, content;
    uint16_t method;
  } cases[] = {
      {"big.txt", Text(large), 8},
      {"mixed.bin", mixed, 0},
      {"small.txt", Text(100), 8},
  };
  std::vector<zip::NewEntry> entries;
  std::filesystem::create_directories(dir / "src");
  for (const Case& c : cases) {
    WriteFile(dir / ("src/" + c.name), c.content);
    entries.push_back({c.name, dir / ("src/" + c.name)});
  }
  std::filesystem::create_directories(dir / "out");
  zip::WriteOptions options;
  options.threads = 3;
  auto summary = zip::WriteArchive(dir / "out/a.zip", entries, options);
  ASSERT_TRUE(summary) << summary.error().message();
  auto archive = zip::Archive::Open(dir / "out/a.zip");
  ASSERT_TRUE(archive) << archive.error().message();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const zip::Entry& e = archive->entries()[i];
    EXPECT_EQ(e.method, cases[i].method);
    EXPECT_EQ(e.sha256, crypto::Sha256Hex(cases[i].content));
    EXPECT_TRUE(readEntry(*archive, e) == cases[i].content);
  }
  options.threads = 1;
  ASSERT_TRUE(zip::WriteArchive(dir / "out/b.zip", entries, options));
  EXPECT_TRUE(testsupport::ReadFile(dir / "out/a.zip") ==
              testsupport::ReadFile(dir / "out/b.zip"));
  std::vector<std::string> left;
  for (const auto& f : std::filesystem::directory_iterator(dir / "out"))
    left.push_back(f.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.zip", "b.zip"}));
}

// Other tools read the archive, its private extra field passed over: each
// command must check every entry's CRC-32 (or list it) and succeed. Java's
// jar is used when the machine has it.
TEST(ZipWriter, OtherToolsReadTheArchive) {
  TempDir dir;
  std::vector<zip::NewEntry> entries = {{"config/", ""}};
  for (auto [name, content] : {std::pair{"config/a.toml", Text(3000)},
                               std::pair{"mods/b.jar", Noise(200 * 1024, 5)},
                               std::pair{"empty.txt", std::string()}}) {
    std::filesystem::create_directories(
        std::filesystem::path(dir / ("src/" + std::string(name)))
            .parent_path());
    WriteFile(dir / ("src/" + std::string(name)), content);
    entries.push_back({name, dir / ("src/" + std::string(name))});
  }
  ASSERT_TRUE(zip::WriteArchive(dir / "t.zip", entries));
  const std::string archive = dir / "t.zip";
  std::vector<std::string> commands = {
      "unzip -tq " + archive,
      "bsdtar -tf " + archive,
      "python3 -c 'import sys, zipfile; "
      "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " +
          archive,
  };
  if (std::system("command -v jar >/dev/null 2>&1") == 0) {
    commands.push_back("cd " + dir.path() + " && mkdir j && cd j && jar xf " +
                       archive + " && cmp config/a.toml ../src/config/a.toml");
  }
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
  }
}

TEST(ZipWriter, FailsWithTheErrorOfTheFileThatCannotBeRead) {
  TempDir dir;
  std::vector<zip::NewEntry> entries = {{"a", dir / "missing"}};
  auto r = zip::WriteArchive(dir / "out.zip", entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("open " + (dir / "missing") + ": ", 0),
            0u)
      << r.error().message();
  auto out = zip::WriteArchive(dir / "no/such/folder/out.zip", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind(
                "open " + (dir / "no/such/folder/out.zip"), 0),
            0u);
}

}  // namespace
