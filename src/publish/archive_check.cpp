#include "publish/archive_check.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/text.h"
#include "crypto/sha256.h"
#include "publish/tree.h"
#include "release/entry_names.h"
#include "zip/zip.h"

namespace publish {

base::Result<ArchiveFacts> CheckArchive(const std::string& path,
                                        EntryDigests digests) {
  auto archive = zip::Archive::Open(path);
  if (!archive) return archive.error();
  if (auto st = archive->CheckLayout(); !st) return st.error();

  release::EntryNames names;
  std::vector<std::string> problems;
  bool anyFile = false;
  for (const zip::Entry& entry : archive->entries()) {
    std::string_view name = entry.name;
    if (name.ends_with('/')) {
      name.remove_suffix(1);
    } else {
      anyFile = true;
    }
    if (std::string why = names.Add(name); !why.empty()) {
      problems.push_back("archive " + base::text::Quote(path) + ": entry " +
                         base::text::Quote(entry.name) + " " + why);
    }
  }
  if (!problems.empty()) return Refusals(problems);
  if (!anyFile)
    return base::Error("archive " + base::text::Quote(path) +
                       " holds no files");

  // Every entry's data, as unpacking reads it: sizes and CRC-32; and as an
  // incremental update checks it: SHA-256.
  ArchiveFacts facts;
  constexpr size_t kBufferBytes = 1 << 15;
  auto buffer = std::make_unique<char[]>(kBufferBytes);
  for (const zip::Entry& entry : archive->entries()) {
    const bool isFile = !entry.name.ends_with('/');
    const std::string where = "archive " + base::text::Quote(path) +
                              ": entry " + base::text::Quote(entry.name);
    if (isFile && entry.sha256.empty() && digests == EntryDigests::kRequired)
      return base::Error(where + " gives no sha256");
    auto stream = archive->OpenEntry(entry);
    if (!stream) return stream.error();
    crypto::Sha256 sha;
    for (;;) {
      auto n = stream->Read(buffer.get(), kBufferBytes);
      if (!n) return n.error();
      if (*n == 0) break;
      sha.Update(std::string_view(buffer.get(), *n));
      facts.contentBytes += *n;
    }
    if (isFile && !entry.sha256.empty()) {
      const std::string received = sha.HexDigest();
      if (received != entry.sha256) {
        return base::Error(where + ": sha256 " + entry.sha256 + " expected, " +
                           received + " received");
      }
    }
    ++facts.entries;
  }
  return facts;
}

}  // namespace publish
