#include "publish/digest_file.h"

#include <algorithm>

#include "base/text.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "release/archive_digest.h"

namespace publish {
namespace {

constexpr size_t kBufferBytes = 1 << 16;

base::Error archiveError(const std::string& path, const std::string& what) {
  return base::Error("archive " + base::text::Quote(path) + ": " + what);
}

}  // namespace

base::Status CheckFileDigest(const std::string& path,
                             const release::MinecraftClient& document) {
  return CheckFileDigest(
      path, release::ExpectedArchive{document.Sha256, document.Size},
      "archive");
}

base::Status CheckFileDigest(const std::string& path,
                             const release::ExpectedArchive& expected,
                             const std::string& what) {
  auto digest = release::ArchiveDigest::For(path, expected, what);
  if (!digest) return digest.error();
  auto file = platform::fs::OpenRead(path);
  if (!file) return file.error();
  std::string buffer(kBufferBytes, '\0');
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto st = digest->Add(std::string_view(buffer.data(), *n)); !st)
      return st;
  }
  return digest->Finish();
}

base::Status CheckDirectoryDigest(const std::string& path,
                                  const release::MinecraftClient& document) {
  if (!document.DirectoryOffset && !document.DirectorySize &&
      document.DirectorySha256.empty()) {
    return base::Ok();
  }
  if (!document.DirectoryOffset || !document.DirectorySize ||
      document.DirectorySha256.empty()) {
    return archiveError(path,
                        "directory_offset, directory_size and "
                        "directory_sha256 go together");
  }
  const int64_t offset = *document.DirectoryOffset;
  const int64_t size = *document.DirectorySize;
  if (offset < 0 || size < 0 || !document.Size ||
      size > *document.Size - std::min(offset, *document.Size)) {
    return archiveError(path,
                        "the central directory given lies outside the file");
  }
  auto file = platform::fs::OpenRead(path);
  if (!file) return file.error();
  // Skipped up to the directory: publish keeps no seek of its own.
  std::string buffer(kBufferBytes, '\0');
  crypto::Sha256 sha;
  int64_t at = 0;
  const int64_t end = offset + size;
  while (at < end) {
    auto n = file->Read(buffer.data(),
                        static_cast<size_t>(std::min<int64_t>(
                            static_cast<int64_t>(buffer.size()), end - at)));
    if (!n) return n.error();
    if (*n == 0) break;
    const int64_t got = static_cast<int64_t>(*n);
    if (at + got > offset) {
      const int64_t from = std::max<int64_t>(offset - at, 0);
      sha.Update(std::string_view(buffer.data() + from,
                                  static_cast<size_t>(got - from)));
    }
    at += got;
  }
  if (at < end) {
    return archiveError(path,
                        "the central directory given lies outside the file");
  }
  const std::string digest = sha.HexDigest();
  if (digest != document.DirectorySha256) {
    return archiveError(path, "directory_sha256 " + document.DirectorySha256 +
                                  " expected, " + digest + " received");
  }
  return base::Ok();
}

}  // namespace publish
