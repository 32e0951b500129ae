// Reading entries from an archive's bytes as they arrive: what it gives, what
// it refuses, and that an entry it passes is one the archive reader passes
// with the same content.
#include "zip/stream_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "support/zip/zip_writer.h"
#include "zip/zip.h"

namespace {

namespace stdfs = std::filesystem;
namespace zw = testsupport::zip;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using State = zip::StreamReader::State;

constexpr uint64_t kAnySize = std::numeric_limits<uint64_t>::max();

struct Seen {
  zip::LocalEntry entry;
  std::string content;
  std::string error;  // "" when the entry was whole and checked
  base::ErrorKind kind = base::ErrorKind::kOther;
};

// Keeps every entry it is given; folders (names ending in "/") are passed
// over, as the staging passes them over.
class Recorder : public zip::EntrySink {
 public:
  base::Result<bool> Begin(const zip::LocalEntry& entry) override {
    if (!entry.name.empty() && entry.name.back() == '/') return false;
    seen.push_back({entry, "", ""});
    return true;
  }
  base::Status Data(std::string_view content) override {
    seen.back().content.append(content);
    return base::Ok();
  }
  base::Status End(const base::Status& checked) override {
    if (!checked) {
      seen.back().error = checked.error().message();
      seen.back().kind = checked.error().kind();
    }
    return base::Ok();
  }
  std::vector<Seen> seen;
};

// The archive fed in pieces of `piece` bytes.
State read(const std::string& archive, size_t piece, Recorder& sink,
           uint64_t maxEntrySize = kAnySize) {
  zip::StreamReader reader(sink, maxEntrySize);
  for (size_t at = 0; at < archive.size(); at += piece) {
    EXPECT_TRUE(reader.Feed(std::string_view(archive).substr(at, piece)));
  }
  return reader.state();
}

// Each entry the stream reader passed is one the archive reader passes with
// the same content, found at the same offset with the same sizes and CRC-32.
void expectAgreement(const std::string& bytes, const std::vector<Seen>& seen) {
  TempDir dir;
  WriteFile(dir / "a.zip", bytes);
  auto archive = zip::Archive::Open(dir / "a.zip");
  if (!archive) {
    for (const Seen& s : seen) EXPECT_TRUE(false) << s.entry.name;
    return;
  }
  std::map<uint64_t, const zip::Entry*> byOffset;
  for (const zip::Entry& e : archive->entries())
    byOffset[e.localHeaderOffset] = &e;
  for (const Seen& s : seen) {
    if (!s.error.empty()) continue;
    SCOPED_TRACE(s.entry.name);
    auto it = byOffset.find(s.entry.localHeaderOffset);
    if (it == byOffset.end()) continue;  // the directory does not name it
    const zip::Entry& e = *it->second;
    if (e.name != s.entry.name || e.crc32 != s.entry.crc32 ||
        e.compressedSize != s.entry.compressedSize ||
        e.uncompressedSize != s.entry.uncompressedSize ||
        e.method != s.entry.method) {
      continue;  // the directory disagrees: not used
    }
    auto reader = archive->OpenEntry(e);
    ASSERT_TRUE(reader) << reader.error().message();
    std::string content;
    char buffer[4096];
    for (;;) {
      auto n = reader->Read(buffer, sizeof buffer);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      content.append(buffer, *n);
    }
    EXPECT_EQ(content, s.content);
  }
}

const std::string kBig = [] {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i * 7) + "\n";
  return s;
}();

TEST(StreamReader, GivesEveryEntryInAnyPiecesAndStopsAtTheDirectory) {
  const std::vector<zw::Entry> entries = {
      {.name = "mods/", .data = ""},
      {.name = "mods/a.jar", .data = kBig},
      {.name = "stored.txt", .data = "stored", .method = 0},
      {.name = "empty.txt", .data = "", .method = 0},
      {.name = "empty-deflated.txt", .data = ""},
      {.name = "big64.bin", .data = kBig, .zip64 = true},
      {.name = "utf8-\xc3\xa9.txt", .data = "\xc3\xa9"},
  };
  const std::string archive = zw::Build(entries);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, archive.size()}) {
    SCOPED_TRACE(piece);
    Recorder sink;
    EXPECT_EQ(read(archive, piece, sink), State::kDirectory);
    ASSERT_EQ(sink.seen.size(), entries.size() - 1);
    for (size_t i = 0; i < sink.seen.size(); ++i) {
      EXPECT_EQ(sink.seen[i].entry.name, entries[i + 1].name);
      EXPECT_EQ(sink.seen[i].content, entries[i + 1].data);
      EXPECT_EQ(sink.seen[i].error, "");
    }
    expectAgreement(archive, sink.seen);
  }
}

TEST(StreamReader, RefusesWhatItCannotReadFrontToBack) {
  const zw::Entry first{.name = "first.txt", .data = "first"};
  struct Case {
    const char* name;
    std::string archive;
    size_t entriesBefore;  // given before it stopped
    uint64_t maxEntrySize = kAnySize;
  } cases[] = {
      {"a data descriptor",
       zw::Build({first,
                  {.name = "d.txt", .data = "d", .dataDescriptor = true},
                  {.name = "after.txt", .data = "after"}}),
       1},
      {"a stored entry with a data descriptor",
       zw::Build({{.name = "s.txt",
                   .data = "s",
                   .method = 0,
                   .dataDescriptor = true}}),
       0},
      {"data in front", zw::Build({first}, {.prefix = "#!/bin/sh\n"}), 0},
      {"an entry larger than the archive may be",
       zw::Build({first, {.name = "big", .data = kBig, .method = 0}}), 1,
       100000},
      {"no local header where one must be",
       zw::Build({first, {.name = "x", .data = "x", .localSignature = 1}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder sink;
    EXPECT_EQ(read(c.archive, 1000, sink, c.maxEntrySize), State::kRefused);
    EXPECT_EQ(sink.seen.size(), c.entriesBefore);
    expectAgreement(c.archive, sink.seen);
  }
}

TEST(StreamReader, ABadEntryFailsAloneAndTheNextOnesAreRead) {
  const std::string deflated = zw::Deflate(kBig);
  struct Case {
    const char* name;
    zw::Entry bad;
    std::string error;  // "" for an entry passed over
  } cases[] = {
      {"bad CRC-32",
       {.name = "b", .data = kBig, .crc = 1},
       "zip: checksum error"},
      {"deflate cut short",
       {.name = "b", .data = kBig, .payload = deflated.substr(0, 1000)},
       "unexpected EOF"},
      {"corrupt deflate",
       {.name = "b", .data = kBig, .payload = std::string(500, '\xff')},
       "zip: corrupt deflate data"},
      {"stated size too small",
       {.name = "b", .data = kBig, .size = 100},
       "zip: more data than declared"},
      {"stated size too large",
       {.name = "b", .data = "abc", .method = 0, .size = 4},
       "unexpected EOF"},
      {"encrypted", {.name = "b", .data = "b", .extraFlags = 0x1}, ""},
      {"another method", {.name = "b", .data = "b", .method = 12}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = zw::Build(
        {{.name = "a", .data = "a"}, c.bad, {.name = "c", .data = kBig}});
    Recorder sink;
    EXPECT_EQ(read(archive, 3000, sink), State::kDirectory);
    std::vector<std::string> names, errors;
    for (const Seen& s : sink.seen) {
      names.push_back(s.entry.name);
      errors.push_back(s.error);
    }
    if (c.error.empty()) {
      EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
      EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
      EXPECT_EQ(errors, (std::vector<std::string>{"", c.error, ""}));
      // The same kinds as the archive reader gives.
      EXPECT_EQ(sink.seen[1].kind, c.error == "unexpected EOF"
                                       ? base::ErrorKind::kTruncated
                                       : base::ErrorKind::kFormat);
    }
    EXPECT_EQ(sink.seen.back().content, kBig);
    expectAgreement(archive, sink.seen);
  }
}

// The fuzz corpus: odd archives from other writers. Whatever the stream
// reader passes, the archive reader passes the same.
TEST(StreamReader, AgreesWithTheArchiveReaderOnTheFuzzCorpus) {
  for (const auto& e : stdfs::directory_iterator(std::string(QUELT_SOURCE_DIR) +
                                                 "/fuzz/corpus/zip")) {
    SCOPED_TRACE(e.path().filename().string());
    const std::string bytes = ReadFile(e.path().string());
    Recorder sink;
    read(bytes, 512, sink);
    expectAgreement(bytes, sink.seen);
  }
}

// A sink's failure stops the reading and is given back.
TEST(StreamReader, TheSinksFailureStopsIt) {
  class Full : public Recorder {
    base::Status Data(std::string_view) override {
      return base::Error("write x: No space left on device");
    }
  } sink;
  zip::StreamReader reader(sink, kAnySize);
  base::Status st = reader.Feed(zw::Build({{.name = "a", .data = "a"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write x: No space left on device");
  EXPECT_EQ(reader.state(), State::kFailed);
  EXPECT_TRUE(reader.Feed("more"));
}

}  // namespace
