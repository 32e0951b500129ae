#include "publish/release_folder.h"

#include <string_view>

#include "base/path.h"
#include "base/text.h"
#include "publish/removals.h"
#include "release/entry_names.h"
#include "release/own_names.h"

namespace publish {

std::string DocumentPathIn(const std::string& dir) {
  return base::path::Join({dir, release::kDocumentName});
}

base::Result<ReleaseFolder> ReadReleaseFolder(const std::string& dir,
                                              const std::string& checkedText) {
  const std::string documentPath = DocumentPathIn(dir);
  auto document = release::DecodeMinecraftClient(checkedText);
  if (!document) {
    return base::Error(documentPath + ": " + document.error().message());
  }
  for (const std::string& path : document->Files) {
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (std::string why = release::EntryNameProblem(name); !why.empty()) {
      return base::Error(documentPath + ": files lists " +
                         base::text::Quote(path) + ", which " + why);
    }
  }
  auto name = ArchiveName(document->UrlUpgrade);
  if (!name) return name.error();
  return ReleaseFolder{std::move(*document), base::path::Join({dir, *name})};
}

}  // namespace publish
