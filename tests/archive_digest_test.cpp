// The download's digest and size check on its own: the document's values,
// bytes in pieces of any size, and the texts of each failure.
#include "release/archive_digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace release {
namespace {

// SHA-256 of 1,000,000 times "a" (FIPS 180-2).
const std::string kMillionA =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(ArchiveDigest, RefusesValuesThatCannotDescribeAnArchive) {
  // Flat fields: GCC 12 at -O3 takes a nested aggregate with a string in
  // such a table for one read before it is set (-Wmaybe-uninitialized).
  struct Case {
    std::string sha256;
    std::optional<int64_t> size;
    std::string error;
  } cases[] = {
      {"CDC76E5C",
       {},
       "version document: sha256 \"CDC76E5C\" is not 64 lower-case hex digits"},
      {kMillionA.substr(1) + "g",
       {},
       "version document: sha256 \"" + kMillionA.substr(1) +
           "g\" is not 64 lower-case hex digits"},
      {"", -1, "version document: size -1 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto d = ArchiveDigest::For("https://h/p.zip", {c.sha256, c.size});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(ArchiveDigest, ChecksBytesInAnyPiecesAgainstDigestAndSize) {
  const std::string body(1000000, 'a');
  const std::string url = "https://h/p.zip";
  struct Case {
    const char* name;
    std::string sha256;
    std::optional<int64_t> size;
    size_t piece;
    std::string error;  // "" for a match
  } cases[] = {
      {"match, small pieces", kMillionA, 1000000, 1000, ""},
      {"match, odd pieces", kMillionA, {}, 32767, ""},
      {"match, one piece", kMillionA, 1000000, 1000000, ""},
      {"size only", "", 1000000, 4096, ""},
      {"nothing to check", "", {}, 4096, ""},
      {"other digest",
       std::string(64, '0'),
       {},
       65536,
       "archive \"https://h/p.zip\": sha256 " + std::string(64, '0') +
           " expected, " + kMillionA + " received"},
      {"fewer bytes", kMillionA, 1000001, 65536,
       "archive \"https://h/p.zip\": size 1000001 expected, 1000000 received"},
      {"more bytes", kMillionA, 999999, 1000,
       "archive \"https://h/p.zip\": size 999999 expected, at least 1000000 "
       "received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ArchiveDigest::For(url, {c.sha256, c.size});
    ASSERT_TRUE(d);
    std::string error;
    for (size_t at = 0; at < body.size() && error.empty(); at += c.piece) {
      auto st = d->Add(std::string_view(body).substr(at, c.piece));
      if (!st) error = st.error().message();
    }
    if (error.empty()) {
      auto st = d->Finish();
      if (!st) error = st.error().message();
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace release
