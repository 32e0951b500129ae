#include "publish/archive_check.h"

#include <memory>

#include "base/path.h"
#include "updater/archive_check.h"
#include "zip/zip.h"

namespace publish {

base::Result<ArchiveFacts> CheckArchive(const std::string& path) {
  // The updater's own check, against a game folder that is not there yet
  // (which blocks nothing): names, methods, layout, target paths.
  const std::string noFolder =
      base::path::Join({base::path::Dir(path), ".quelt-publish-no-folder"});
  if (auto st = updater::CheckArchive(path, noFolder); !st) return st.error();
  // Then every entry's data, as unpacking reads it: sizes and CRC-32.
  auto archive = zip::Archive::Open(path);
  if (!archive) return archive.error();
  ArchiveFacts facts;
  auto buffer = std::make_unique<char[]>(1 << 15);
  for (const zip::Entry& entry : archive->entries()) {
    auto stream = archive->OpenEntry(entry);
    if (!stream) return stream.error();
    for (;;) {
      auto n = stream->Read(buffer.get(), 1 << 15);
      if (!n) return n.error();
      if (*n == 0) break;
      facts.contentBytes += *n;
    }
    ++facts.entries;
  }
  return facts;
}

}  // namespace publish
