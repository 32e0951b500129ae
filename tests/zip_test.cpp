#include "zip/zip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/tempdir.h"
#include "support/zip/zip_writer.h"

namespace {

namespace zw = testsupport::zip;
using testsupport::TempDir;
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

}  // namespace
