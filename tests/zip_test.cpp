#include "zip/zip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/tempdir.h"
#include "support/zip/zip_writer.h"
#include "zip/entry_stream.h"
#include "zip/internal/inflater.h"
#include "zip/stream_reader.h"

namespace {

namespace stdfs = std::filesystem;
namespace zw = testsupport::zip;
using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using zip::Archive;

void patch(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + i] = static_cast<char>(value >> (8 * i));
}
// Where the n-th central directory header of an archive starts.
size_t centralHeader(const std::string& bytes, int n = 0) {
  size_t at = bytes.find("PK\x01\x02");
  while (n-- > 0) at = bytes.find("PK\x01\x02", at + 1);
  return at;
}

std::string textOf(size_t n, unsigned seed = 1) {
  std::string s;
  while (s.size() < n)
    s += "line " + std::to_string(seed++ * 7919 % 100003) + " of text\n";
  s.resize(n);
  return s;
}

// Everything an entry gives, read in 32 KiB calls, and the failure that
// ended it ("" when none).
struct Drained {
  std::string data;
  std::string error;
};
Drained drain(Archive& archive, size_t index) {
  Drained out;
  auto reader = archive.OpenEntry(archive.entries().at(index));
  if (!reader) {
    out.error = "open: " + reader.error().message();
    return out;
  }
  std::string buffer(32 * 1024, '\0');
  for (;;) {
    auto n = reader->Read(buffer.data(), buffer.size());
    if (!n) {
      out.error = n.error().message();
      auto again = reader->Read(buffer.data(), buffer.size());
      EXPECT_FALSE(again) << "a failure must stay";
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buffer, 0, *n);
  }
}

class ZipTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    std::string path = dir_ / "a.zip";
    testsupport::WriteFile(path, bytes);
    return path;
  }
  TempDir dir_;
};

TEST_F(ZipTest, EntriesComeInDirectoryOrderWithTheirFields) {
  const std::string big = textOf(200000);
  std::vector<zw::Entry> entries = {
      {.name = "mods/",
       .data = "",
       .method = 0,
       .attributes = zw::UnixAttributes(040755)},
      {.name = "mods/a.jar", .data = big, .method = 8},
      {.name = "dos.txt",
       .data = "x",
       .method = 0,
       .creator = zw::kMsDos,
       .attributes = 0x21},
      {.name = "d\xff\xfe.bin",
       .data = "",
       .method = 8,
       .dataDescriptor = true},
      {.name = "z64", .data = big, .method = 0, .zip64 = true},
  };
  auto archive = Archive::Open(Write(zw::Build(entries)));
  ASSERT_TRUE(archive) << archive.error().message();
  const auto& got = archive->entries();
  ASSERT_EQ(got.size(), entries.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(got[i].name, entries[i].name);
    EXPECT_EQ(got[i].creatorSystem, entries[i].creator);
    EXPECT_EQ(got[i].externalAttributes, entries[i].attributes);
    EXPECT_EQ(got[i].method, entries[i].method);
    EXPECT_EQ(got[i].uncompressedSize, entries[i].data.size());
    EXPECT_EQ(got[i].crc32, zw::Crc32(entries[i].data));
    EXPECT_EQ(got[i].hasDataDescriptor(), entries[i].dataDescriptor);
    EXPECT_EQ(drain(*archive, i).data, entries[i].data);
  }
  EXPECT_EQ(got[0].localHeaderOffset, 0u);
  EXPECT_EQ(got[4].compressedSize, big.size());
  EXPECT_LT(got[1].compressedSize, big.size());
}

// Layouts the directory can be found in; each must give the same entries.
TEST_F(ZipTest, FindsTheDirectoryInEveryLayout) {
  const std::string data = textOf(70000);
  const std::vector<zw::Entry> entries = {
      {.name = "a.txt", .data = data},
      {.name = "b/c.txt",
       .data = "small",
       .method = 0,
       .dataDescriptor = true,
       .descriptorSignature = false},
      {.name = "d.txt", .data = data, .dataDescriptor = true, .zip64 = true},
  };
  const std::string script = "#!/bin/sh\nexec java -jar \"$0\"\n";
  struct Layout {
    const char* name;
    zw::Options options;
  } layouts[] = {
      {"plain", {}},
      {"comment", {.comment = "made for the quelt modpack"}},
      {"comment holding the end signature",
       {.comment = std::string("PK\x05\x06", 4) + std::string(30, 'x')}},
      {"zip64 end record", {.zip64End = true}},
      {"prefix, offsets from the archive", {.prefix = script}},
      {"prefix, offsets from the file",
       {.prefix = script, .offsetsCountPrefix = true}},
      {"count kept in 16 bits", {.zip64End = true, .records = 3 + 65536}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    auto archive = Archive::Open(Write(zw::Build(entries, layout.options)));
    ASSERT_TRUE(archive) << archive.error().message();
    ASSERT_EQ(archive->entries().size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      Drained d = drain(*archive, i);
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(d.data, entries[i].data);
    }
  }
}

TEST_F(ZipTest, OpenFailsOnDamagedArchives) {
  const std::vector<zw::Entry> one = {{.name = "a.txt", .data = "hello"}};
  const std::string good = zw::Build(one);
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string error;
  } cases[] = {
      {"empty file", [] { return std::string(); }, "zip: not a valid zip file"},
      {"text file", [] { return std::string("just some text\n"); },
       "zip: not a valid zip file"},
      {"archive cut at the end",
       [&] { return good.substr(0, good.size() - 1); },
       "zip: not a valid zip file"},
      {"comment length past the end",
       [&] { return zw::Build(one, {.comment = "abc", .commentLength = 4}); },
       "zip: invalid comment length"},
      {"directory size larger than the file",
       [&] {
         std::string b = good;
         patch(b, b.size() - 10, 0x10000, 4);  // directory size
         return b;
       },
       "zip: not a valid zip file"},
      // The next header is read in full before its signature is looked at.
      {"more records stated than present",
       [&] { return zw::Build(one, {.records = 2}); }, "unexpected EOF"},
      {"more records stated than present, a comment after them",
       [&] {
         return zw::Build(one, {.comment = std::string(30, 'c'), .records = 2});
       },
       "zip: not a valid zip file"},
      {"header signature damaged",
       [&] {
         std::string b = good;
         b[centralHeader(b) + 3] = 9;
         return b;
       },
       "zip: not a valid zip file"},
      {"name running past the end",
       [&] {
         std::string b = good;
         patch(b, centralHeader(b) + 28, 0xffff, 2);
         return b;
       },
       "unexpected EOF"},
      {"maxed size without its ZIP64 field",
       [&] {
         std::string b = good;
         patch(b, centralHeader(b) + 20, 0xffffffff, 4);  // compressed size
         return b;
       },
       "zip: not a valid zip file"},
      {"ZIP64 field too short",
       [&] {
         std::string b = zw::Build({{.name = "a", .data = "x", .zip64 = true}});
         patch(b, centralHeader(b) + 46 + 1 + 2, 8, 2);  // extra field size
         return b;
       },
       "zip: not a valid zip file"},
      {"ZIP64 end record missing",
       [&] {
         std::string b = zw::Build(one, {.zip64End = true});
         size_t end = b.find("PK\x06\x06");
         b[end + 3] = 9;
         return b;
       },
       "zip: not a valid zip file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = Archive::Open(Write(c.bytes()));
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), c.error);
    EXPECT_EQ(archive.error().kind(), c.error == "unexpected EOF"
                                          ? base::ErrorKind::kTruncated
                                          : base::ErrorKind::kFormat);
  }
}

TEST_F(ZipTest, FileFailuresNameTheOperationAndPath) {
  auto missing = Archive::Open(dir_ / "none.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "none.zip") + ": No such file or directory");
  auto folder = Archive::Open(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            "read " + dir_.path() + ": is a directory");
}

// Each check of an entry's content, with what was handed on before it failed.
TEST_F(ZipTest, ContentChecksFailAtTheirMoment) {
  const std::string data = textOf(100000);
  const std::string small = "a small file\n";
  // A stored block of 40000 bytes, then a block of the reserved type 3.
  std::string damaged("\x00\x40\x9c\xbf\x63", 5);
  damaged += data.substr(0, 40000);
  damaged += '\x07';
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string error;
    std::string handedOn;  // "*" when any prefix of data may have been
  } cases[] = {
      {"method 12",
       [&] { return zw::Build({{.name = "a", .data = small, .method = 12}}); },
       "open: zip: unsupported compression algorithm", ""},
      {"method 14",
       [&] { return zw::Build({{.name = "a", .data = small, .method = 14}}); },
       "open: zip: unsupported compression algorithm", ""},
      {"local header without signature",
       [&] {
         return zw::Build(
             {{.name = "a", .data = small, .localSignature = 0x04034b51}});
       },
       "open: zip: not a valid zip file", ""},
      {"local header past the end",
       [&] {
         std::string b = zw::Build({{.name = "a", .data = small}});
         patch(b, centralHeader(b) + 42, b.size(), 4);
         return b;
       },
       "open: EOF", ""},
      {"local header partly past the end",
       [&] {
         std::string b = zw::Build({{.name = "a", .data = small}});
         patch(b, centralHeader(b) + 42, b.size() - 29, 4);
         return b;
       },
       "open: EOF", ""},
      {"more data than declared",
       [&] {
         return zw::Build(
             {{.name = "a", .data = data, .method = 0, .size = 40000}});
       },
       "zip: not a valid zip file", "*"},
      {"less data than declared",
       [&] { return zw::Build({{.name = "a", .data = data, .size = 100001}}); },
       "unexpected EOF", data},
      {"CRC-32 differs",
       [&] { return zw::Build({{.name = "a", .data = data, .crc = 1}}); },
       "zip: checksum error", data},
      {"CRC-32 zero for data",
       [&] {
         return zw::Build(
             {{.name = "a", .data = small, .method = 0, .crc = 0}});
       },
       "zip: checksum error", small},
      {"descriptor CRC-32 differs",
       [&] {
         return zw::Build({{.name = "a",
                            .data = small,
                            .dataDescriptor = true,
                            .descriptorCrc = 7}});
       },
       "zip: checksum error", small},
      {"descriptor cut short",
       [&] {
         // The stated compressed size puts the descriptor 2 bytes before
         // the end of the file; the deflate data itself ends on its own.
         std::string b =
             zw::Build({{.name = "a", .data = small, .dataDescriptor = true}});
         patch(b, centralHeader(b) + 20, b.size() - 2 - (30 + 1), 4);
         return b;
       },
       "unexpected EOF", small},
      {"deflate data cut short",
       [&] {
         std::string deflated = zw::Deflate(data);
         return zw::Build(
             {{.name = "a",
               .data = data,
               .payload = deflated.substr(0, deflated.size() / 2)}});
       },
       "unexpected EOF", "*"},
      {"stored data past the end of the file",
       [&] {
         std::string b = zw::Build({{.name = "a", .data = small, .method = 0}});
         patch(b, centralHeader(b) + 20, 1000, 4);
         return b;
       },
       "zip: not a valid zip file", ""},
      {"damaged deflate data at the start",
       [&] {
         return zw::Build(
             {{.name = "a", .data = small, .payload = "\x07junk"}});
       },
       "flate: corrupt input before offset 1", ""},
      {"damaged deflate data after a good block",
       [&] {
         return zw::Build({{.name = "a", .data = data, .payload = damaged}});
       },
       "flate: corrupt input before offset 40006", data.substr(0, 40000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = Archive::Open(Write(c.bytes()));
    ASSERT_TRUE(archive) << archive.error().message();
    Drained d = drain(*archive, 0);
    EXPECT_EQ(d.error, c.error);
    if (c.handedOn == "*") {
      EXPECT_EQ(d.data, data.substr(0, d.data.size()));
      EXPECT_LE(d.data.size(), archive->entries()[0].uncompressedSize);
    } else {
      EXPECT_EQ(d.data, c.handedOn);
    }
  }
}

TEST_F(ZipTest, FolderEntriesOpenWithoutLookingAtMethodOrData) {
  auto archive = Archive::Open(Write(zw::Build({
      {.name = "dir/",
       .data = "data in a folder",
       .method = 99,
       .payload = "\x07"},
      {.name = "dir\\", .data = "", .method = 99},
  })));
  ASSERT_TRUE(archive);
  Drained folder = drain(*archive, 0);
  EXPECT_EQ(folder.error, "");
  EXPECT_EQ(folder.data, "");
  EXPECT_EQ(drain(*archive, 1).error,
            "open: zip: unsupported compression algorithm");
}

// The fast inflater against the reference (zlib): every archive of the fuzz
// corpus, a table of archives like those the tests above build, and seeded
// damaged copies of them, read by all three readers (the archive reader in
// reads of several sizes, the entry stream, the stream reader) with each
// library. The archive reader gives the same with both, failures included
// (it inflates a failing entry again with zlib). The two stream readers
// give the same for every entry zlib reads whole; an entry zlib fails
// fails with the fast one too, with the same text but for the offset of a
// corrupt stream, having handed on a prefix of what zlib handed on or the
// other way round (the fast one reads ahead and may stop sooner).

using zip::format::InflaterLibrary;

// What one reader made of one entry.
struct Outcome {
  std::string reader;  // and the entry's name
  std::string content;
  std::string result;  // "ok", or the failure's kind and text
  bool streamed = false;
};

std::string resultOf(const base::Status& st) {
  if (st) return "ok";
  return "[" + std::to_string(static_cast<int>(st.error().kind())) + "] " +
         st.error().message();
}

// What the archive reader gives for every entry, in reads of `piece` bytes.
void readArchive(const std::string& path, size_t piece,
                 std::vector<Outcome>& out) {
  auto archive = zip::Archive::Open(path);
  if (!archive) {
    out.push_back({"open", "", resultOf(archive.error())});
    return;
  }
  out.push_back({"layout", "", resultOf(archive->CheckLayout())});
  std::string buffer(piece, '\0');
  for (const zip::Entry& entry : archive->entries()) {
    Outcome& o = out.emplace_back(Outcome{"entry " + entry.name, "", "ok"});
    auto reader = archive->OpenEntry(entry);
    if (!reader) {
      o.result = resultOf(reader.error());
      continue;
    }
    for (;;) {
      auto n = reader->Read(buffer.data(), buffer.size());
      if (!n) {
        o.result = resultOf(n.error());
        break;
      }
      if (*n == 0) break;
      o.content.append(buffer, 0, *n);
    }
  }
}

// Each entry unpacked from its bytes by an EntryStream, fed in pieces.
void streamEntries(const std::string& path, const std::string& bytes,
                   size_t piece, std::vector<Outcome>& out) {
  auto archive = zip::Archive::Open(path);
  if (!archive) return;
  for (const zip::Entry& entry : archive->entries()) {
    if (entry.localHeaderOffset >= bytes.size()) continue;
    Outcome& o = out.emplace_back(Outcome{"stream " + entry.name, "", ""});
    o.streamed = true;
    std::string_view range =
        std::string_view(bytes).substr(entry.localHeaderOffset);
    zip::EntryStream stream(entry, [&](std::string_view content) {
      o.content.append(content);
      return base::Ok();
    });
    base::Status st;
    while (st && !range.empty()) {
      st = stream.Add(range.substr(0, piece));
      range.remove_prefix(std::min(piece, range.size()));
    }
    if (st) st = stream.Finish();
    o.result = resultOf(st);
  }
}

class Outcomes : public zip::EntrySink {
 public:
  explicit Outcomes(std::vector<Outcome>& out) : out_(out) {}
  base::Result<bool> Begin(const zip::LocalEntry& entry) override {
    out_.push_back({"from the start " + entry.name, "", "", true});
    return true;
  }
  base::Status Data(std::string_view content) override {
    out_.back().content.append(content);
    return base::Ok();
  }
  base::Status End(const base::Status& checked) override {
    out_.back().result = resultOf(checked);
    return base::Ok();
  }

 private:
  std::vector<Outcome>& out_;
};

void readFromStart(const std::string& bytes, size_t piece,
                   std::vector<Outcome>& out) {
  Outcomes sink(out);
  zip::StreamReader reader(sink, UINT64_MAX);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!reader.Feed(std::string_view(bytes).substr(at, piece))) break;
  }
  out.push_back(
      {"state", "", std::to_string(static_cast<int>(reader.state()))});
}

// Everything the three readers make of the archive with one library.
std::vector<Outcome> outcomes(const std::string& path, const std::string& bytes,
                              InflaterLibrary library, bool tinyPieces) {
  zip::format::UseInflaterLibrary(library);
  std::vector<Outcome> out;
  for (size_t piece : {size_t{1} << 16, size_t{4093}, size_t{7}}) {
    if (piece < 16 && !tinyPieces) continue;
    readArchive(path, piece, out);
    streamEntries(path, bytes, piece, out);
    readFromStart(bytes, piece, out);
  }
  zip::format::UseInflaterLibrary(InflaterLibrary::kFast);
  return out;
}

std::string withoutOffset(std::string text) {
  const size_t at = text.find("before offset ");
  return at == std::string::npos ? text : text.substr(0, at);
}

bool prefixes(const std::string& a, const std::string& b) {
  return a.size() <= b.size() ? b.starts_with(a) : a.starts_with(b);
}

// Archives like those the zip tests build: every kind of deflate block,
// stored and empty entries, ZIP64, descriptors, and the damaged ones.
std::vector<std::pair<std::string, std::string>> builtArchives() {
  const std::string text = textOf(300000, 1);
  const std::string deflated = zw::Deflate(text);
  std::string damaged("\x00\x40\x9c\xbf\x63", 5);
  damaged += text.substr(0, 40000);
  damaged += '\x07';
  return {
      {"text, noise, empty, folder",
       zw::Build({{.name = "a.txt", .data = text},
                  {.name = "b.bin", .data = Noise(70000, 2)},
                  {.name = "c", .data = ""},
                  {.name = "d/", .data = ""},
                  {.name = "e", .data = "x", .method = 0}})},
      {"mixed content, one long run",
       zw::Build(
           {{.name = "m",
             .data = text.substr(0, 5000) + Noise(5000, 3) +
                     std::string(100000, 'z') + text.substr(5000, 20000)}})},
      {"zip64 and descriptors",
       zw::Build(
           {{.name = "z", .data = text, .zip64 = true},
            {.name = "d", .data = text.substr(0, 999), .dataDescriptor = true}},
           {.zip64End = true})},
      {"deflate cut short",
       zw::Build({{.name = "a",
                   .data = text,
                   .payload = deflated.substr(0, deflated.size() / 2)}})},
      {"damaged at the start",
       zw::Build({{.name = "a", .data = "abc", .payload = "\x07junk"}})},
      {"damaged after a good block",
       zw::Build({{.name = "a", .data = text, .payload = damaged}})},
      {"bytes after the stream",
       zw::Build({{.name = "a",
                   .data = text.substr(0, 1000),
                   .payload = zw::Deflate(text.substr(0, 1000)) + "tail"}})},
      {"stated sizes wrong",
       zw::Build({{.name = "a", .data = text, .size = 100},
                  {.name = "b", .data = text, .size = text.size() + 1},
                  {.name = "c", .data = text, .crc = 1}})},
  };
}

void expectSame(const std::string& name, const std::string& bytes,
                bool tinyPieces = true) {
  SCOPED_TRACE(name);
  TempDir dir;
  const std::string path = dir / "a.zip";
  WriteFile(path, bytes);
  const auto reference =
      outcomes(path, bytes, InflaterLibrary::kZlib, tinyPieces);
  const auto fast = outcomes(path, bytes, InflaterLibrary::kFast, tinyPieces);
  ASSERT_EQ(fast.size(), reference.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    const Outcome &f = fast[i], &r = reference[i];
    SCOPED_TRACE(r.reader);
    EXPECT_EQ(f.reader, r.reader);
    if (!r.streamed || r.result == "ok") {
      EXPECT_EQ(f.result, r.result);
      EXPECT_TRUE(f.content == r.content)
          << f.content.size() << " bytes, zlib " << r.content.size();
    } else {
      EXPECT_EQ(withoutOffset(f.result), withoutOffset(r.result));
      EXPECT_TRUE(prefixes(f.content, r.content))
          << f.content.size() << " bytes, zlib " << r.content.size();
    }
  }
}

TEST(Inflater, TheFastOneReadsTheFuzzCorpusAsTheReferenceDoes) {
  SCOPED_TRACE(zip::format::FastInflaterName());
  for (const char* corpus : {"/fuzz/corpus/zip", "/fuzz/corpus/zip_range"}) {
    for (const auto& e :
         stdfs::directory_iterator(std::string(QUELT_SOURCE_DIR) + corpus)) {
      expectSame(e.path().string(), ReadFile(e.path().string()));
    }
  }
}

TEST(Inflater, TheFastOneReadsBuiltArchivesAsTheReferenceDoes) {
  SCOPED_TRACE(zip::format::FastInflaterName());
  for (const auto& [name, bytes] : builtArchives()) expectSame(name, bytes);
}

// Damaged copies: a few bytes of the deflate data changed, or the archive
// cut; the first failure each library meets must be the same.
TEST(Inflater, TheFastOneFailsDamagedArchivesAsTheReferenceDoes) {
  SCOPED_TRACE(zip::format::FastInflaterName());
  std::mt19937 random(20261217);
  for (const auto& [name, bytes] : builtArchives()) {
    for (int copy = 0; copy < 12; ++copy) {
      std::string damaged = bytes;
      const size_t end = damaged.rfind("PK\x01\x02");
      const int changes = 1 + copy % 3;
      for (int i = 0; i < changes && end > 60; ++i)
        damaged[30 + random() % (end - 60)] = static_cast<char>(random());
      expectSame(name + ", copy " + std::to_string(copy), damaged, false);
    }
  }
}

}  // namespace
