// Output files that appear whole or not at all: each is written under a
// temporary name beside its final one and renamed when everything is ready.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace publish {

class StagedOutputs {
 public:
  StagedOutputs() = default;
  // Removes the temporary files of a set that was not committed.
  ~StagedOutputs();
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;

  // The temporary path to write finalPath's content to: ".<name>.partial"
  // in the same folder.
  std::string Stage(const std::string& finalPath);
  // Renames every staged file to its final name, in the order staged. Fails
  // with: rename <from> <to>: <reason>
  base::Status Commit();

 private:
  struct Item {
    std::string temporary, final;
  };
  std::vector<Item> items_;
  bool committed_ = false;
};

// Removes a file when it is there; fails with: remove <path>: <reason>
base::Status RemoveIfPresent(const std::string& path);

}  // namespace publish
