// A central directory read from memory and entries unpacked from the bytes
// of their ranges, as an incremental update fetches them: on archives the
// writer made, whole and in every size of piece, and damaged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "zip/entry_stream.h"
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
    s += "mixin.entity_limit = " + std::to_string(s.size()) + "\n";
  s.resize(size);
  return s;
}

// An archive of the writer's, its bytes and its directory.
struct Fixture {
  Fixture() {
    const std::pair<std::string, std::string> files[] = {
        {"config/", ""},
        {"config/text.cfg", text(70 * 1024)},
        {"mods/noise.jar", noise(90 * 1024, 1)},
        {"empty.txt", ""},
        {"config/tiny.cfg", "x"},
    };
    std::vector<zip::NewEntry> entries;
    for (const auto& [name, content] : files) {
      const std::string path = dir / std::to_string(entries.size());
      if (!name.ends_with('/')) WriteFile(path, content);
      entries.push_back({name, path});
      contents.push_back(content);
    }
    auto written = zip::WriteArchive(dir / "a.zip", entries);
    EXPECT_TRUE(written);
    summary = *written;
    archive = testsupport::ReadFile(dir / "a.zip");
    auto parsed =
        zip::ParseDirectory(std::string_view(archive).substr(
                                summary.directoryOffset, summary.directorySize),
                            summary.directoryOffset);
    EXPECT_TRUE(parsed) << parsed.error().message();
    directory = *parsed;
  }
  std::string rangeOf(size_t i) const {
    const zip::ByteRange& r = directory.ranges[i];
    return archive.substr(r.begin, r.end - r.begin);
  }

  TempDir dir;
  std::vector<std::string> contents;
  zip::WriteSummary summary;
  std::string archive;
  zip::Directory directory;
};

// Feeds bytes in pieces of the given size; the first failure, or Finish's
// result.
base::Status unpack(const zip::Entry& entry, std::string_view bytes,
                    size_t piece, std::string& content) {
  zip::EntryStream stream(entry, [&](std::string_view c) {
    content.append(c);
    return base::Ok();
  });
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (auto st = stream.Add(bytes.substr(at, piece)); !st) return st;
  }
  return stream.Finish();
}

TEST(ZipDirectory, GivesTheEntriesAndContiguousRanges) {
  Fixture f;
  auto opened = zip::Archive::Open(f.dir / "a.zip");
  ASSERT_TRUE(opened);
  const auto& fromFile = opened->entries();
  ASSERT_EQ(f.directory.entries.size(), fromFile.size());
  for (size_t i = 0; i < fromFile.size(); ++i) {
    SCOPED_TRACE(fromFile[i].name);
    const zip::Entry& e = f.directory.entries[i];
    EXPECT_EQ(e.name, fromFile[i].name);
    EXPECT_EQ(e.sha256, fromFile[i].sha256);
    EXPECT_EQ(e.crc32, fromFile[i].crc32);
    EXPECT_EQ(e.compressedSize, fromFile[i].compressedSize);
    EXPECT_EQ(f.directory.ranges[i].begin, e.localHeaderOffset);
    const uint64_t next = i + 1 < fromFile.size()
                              ? fromFile[i + 1].localHeaderOffset
                              : f.summary.directoryOffset;
    EXPECT_EQ(f.directory.ranges[i].end, next);
  }
}

TEST(ZipDirectory, RefusesADamagedDirectory) {
  Fixture f;
  std::string_view bytes = std::string_view(f.archive).substr(
      f.summary.directoryOffset, f.summary.directorySize);
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t directoryOffset;
  } cases[] = {
      {"cut short", std::string(bytes.substr(0, bytes.size() - 1)),
       f.summary.directoryOffset},
      {"a byte too many", std::string(bytes) + "P", f.summary.directoryOffset},
      {"no signature", "X" + std::string(bytes.substr(1)),
       f.summary.directoryOffset},
      // The last entry's data would run into the directory.
      {"directory too early", std::string(bytes),
       f.directory.ranges.back().begin + 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = zip::ParseDirectory(c.bytes, c.directoryOffset);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "zip: not a valid zip file");
  }
}

TEST(ZipEntryStream, UnpacksEveryEntryFromItsRangeInAnyPieces) {
  Fixture f;
  for (size_t i = 0; i < f.directory.entries.size(); ++i) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(f.directory.entries[i].name + " in pieces of " +
                   std::to_string(piece));
      std::string content;
      base::Status st =
          unpack(f.directory.entries[i], f.rangeOf(i), piece, content);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(content == f.contents[i]);
    }
  }
}

TEST(ZipEntryStream, RefusesWhatDoesNotMatchTheDirectory) {
  Fixture f;
  const size_t text = 1, stored = 2;
  const zip::Entry& textEntry = f.directory.entries[text];
  const zip::Entry& storedEntry = f.directory.entries[stored];
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  zip::Entry renamed = textEntry;
  renamed.name = "config/other.cfg";
  zip::Entry otherDigest = textEntry;
  otherDigest.sha256 = storedEntry.sha256;
  const std::string textRange = f.rangeOf(text);
  const std::string storedRange = f.rangeOf(stored);
  struct Case {
    const char* name;
    const zip::Entry& entry;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"range cut in the data", textEntry,
       textRange.substr(0, textRange.size() - 10), "unexpected EOF"},
      {"range cut in the header", textEntry, textRange.substr(0, 20),
       "unexpected EOF"},
      {"no local header", textEntry, flip(textRange, 0),
       "zip: not a valid zip file"},
      {"another name", renamed, textRange, "zip: not a valid zip file"},
      {"a changed byte", storedEntry, flip(storedRange, storedRange.size() - 5),
       "zip: checksum error"},
      {"another digest", otherDigest, textRange,
       "zip: SHA-256 mismatch for \"config/text.cfg\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    base::Status st = unpack(c.entry, c.bytes, 1000, content);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }

  // The sink's failure comes back unchanged and stops the stream.
  zip::EntryStream stream(textEntry, [](std::string_view) -> base::Status {
    return base::Error("write x: disk full");
  });
  base::Status st = stream.Add(textRange);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write x: disk full");
  ASSERT_FALSE(stream.Add("more"));
  EXPECT_EQ(stream.Finish().error().message(), "write x: disk full");
}

}  // namespace
