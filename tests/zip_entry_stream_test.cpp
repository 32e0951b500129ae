// A central directory read from memory and entries unpacked from the bytes
// of their ranges, as an incremental update fetches them: on archives the
// writer made, whole and in every size of piece, and damaged.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/tempdir.h"
#include "zip/entry_stream.h"
#include "zip/fetch_plan.h"
#include "zip/writer.h"
#include "zip/zip.h"

namespace {

using testsupport::Noise;
using testsupport::TempDir;
using testsupport::Text;
using testsupport::WriteFile;

// An archive of the writer's, its bytes and its directory.
struct Fixture {
  Fixture() {
    const std::pair<std::string, std::string> files[] = {
        {"config/", ""},
        {"config/text.cfg", Text(70 * 1024)},
        {"mods/noise.jar", Noise(90 * 1024, 1)},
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

// Entries fetched together when close, each unpacked from the bytes of its
// fetch as they arrive, the bytes between them passed over.
TEST(ZipFetchPlan, MergesNeighboursAndRoutesTheirBytes) {
  Fixture f;
  const std::vector<size_t> wanted = {4, 1, 3};  // text, empty file, tiny
  struct Case {
    const char* name;
    uint64_t gap;
    size_t fetches;
  } cases[] = {
      {"far apart: the noise between is fetched no more", zip::kMergeGap, 2},
      {"gap wide enough for the noise", 1 << 20, 1},
      {"no merging", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetches = zip::PlanFetches(f.directory, wanted, c.gap);
    ASSERT_EQ(fetches.size(), c.fetches);
    std::map<size_t, zip::EntryStream> streams;
    std::map<size_t, std::string> contents;
    for (size_t e : wanted) {
      streams.emplace(e, zip::EntryStream(f.directory.entries[e],
                                          [&contents, e](std::string_view b) {
                                            contents[e].append(b);
                                            return base::Ok();
                                          }));
    }
    zip::FetchRouter router(fetches, [&](size_t e, std::string_view b) {
      return streams.at(e).Add(b);
    });
    uint64_t fetched = 0;
    for (size_t i = 0; i < fetches.size(); ++i) {
      const zip::ByteRange& r = fetches[i].range;
      fetched += r.end - r.begin;
      const std::string bytes = f.archive.substr(r.begin, r.end - r.begin);
      for (size_t at = 0; at < bytes.size(); at += 1000)
        ASSERT_TRUE(router.Add(i, std::string_view(bytes).substr(at, 1000)));
    }
    for (size_t e : wanted) {
      SCOPED_TRACE(f.directory.entries[e].name);
      ASSERT_TRUE(streams.at(e).Finish());
      EXPECT_TRUE(contents[e] == f.contents[e]);
    }
    uint64_t needed = 0;
    for (size_t e : wanted)
      needed += f.directory.ranges[e].end - f.directory.ranges[e].begin;
    if (c.fetches > 1) {
      EXPECT_EQ(fetched, needed);
    } else {
      EXPECT_GT(fetched, needed + 90 * 1024);
    }
  }
}

}  // namespace
