#include "publish/archive_check.h"

#include <memory>

#include "publish/tree.h"
#include "zip/zip.h"

namespace publish {
namespace {

// Rooted, or climbing out with "..": the updater unpacks neither.
bool leavesFolder(std::string_view name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

base::Result<ArchiveFacts> CheckArchive(const std::string& path) {
  auto archive = zip::Archive::Open(path);
  if (!archive) return archive.error();
  ArchiveFacts facts;
  auto buffer = std::make_unique<char[]>(1 << 15);
  for (const zip::Entry& entry : archive->entries()) {
    auto stream = archive->OpenEntry(entry);
    if (!stream) return stream.error();
    if (leavesFolder(entry.name) || !NameProblem(entry.name).empty()) {
      return base::Error("zip: insecure file path");
    }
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
