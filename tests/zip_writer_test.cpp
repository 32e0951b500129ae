// The archive writer, read back with the updater's own reader: contents,
// folders, the stored-or-deflated choice, fixed bytes and failures.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "zip/writer.h"
#include "zip/zip.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

std::string noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text(size_t size) {
  std::string s;
  while (s.size() < size)
    s += "render.chunk_limit = " + std::to_string(s.size()) + "\n";
  s.resize(size);
  return s;
}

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
      {"config/text.cfg", text(5000), 8},
      {"mods/noise.jar", noise(600 * 1024, 1), 0},  // judged from a sample
      {"mods/text.dat", text(3 * zip::kSampleBytes), 8},
      {"mods/small-noise.bin", noise(1000, 2), 0},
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
  }

  // The same input gives the same bytes, whatever the number of threads.
  options.threads = 1;
  options.onOutput = nullptr;
  ASSERT_TRUE(zip::WriteArchive(dir / "again.zip", entries, options));
  EXPECT_EQ(testsupport::ReadFile(dir / "again.zip"), output);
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
