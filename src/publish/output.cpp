#include "publish/output.h"

#include <filesystem>
#include <system_error>

#include "publish/tree.h"

namespace publish {

StagedOutputs::~StagedOutputs() {
  if (committed_) return;
  for (const Item& item : items_) {
    std::error_code ec;
    std::filesystem::remove(FsPath(item.temporary), ec);
  }
}

std::string StagedOutputs::Stage(const std::string& finalPath) {
  std::filesystem::path p = FsPath(finalPath);
  std::string temporary =
      Utf8(p.parent_path() / FsPath("." + Utf8(p.filename()) + ".partial"));
  items_.push_back({temporary, finalPath});
  return temporary;
}

base::Status StagedOutputs::Commit() {
  for (const Item& item : items_) {
    std::error_code ec;
    std::filesystem::rename(FsPath(item.temporary), FsPath(item.final), ec);
    if (ec) {
      return base::Error("rename " + item.temporary + " " + item.final + ": " +
                         ec.message());
    }
  }
  committed_ = true;
  return base::Ok();
}

base::Status RemoveIfPresent(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(FsPath(path), ec);
  if (ec) return base::Error("remove " + path + ": " + ec.message());
  return base::Ok();
}

}  // namespace publish
