// A release's output files, each written whole (platform::fs's atomic
// writer: a new file, flushed, renamed into place), one after the other so
// that the document, written last, is seen only once its archive is there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace publish {

class Outputs {
 public:
  Outputs() = default;
  // Removes the files of a set that was not finished: a failed release
  // leaves its folder as it found it.
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // Writes path whole with what write puts in it, or with text. Fails with
  // the error of the write, the flush or the rename, naming path.
  base::Status Write(
      const std::string& path,
      const std::function<base::Status(platform::fs::File& file)>& write);
  base::Status Write(const std::string& path, std::string_view text);
  // Every file is written: they stay.
  void Done() { done_ = true; }

 private:
  std::vector<std::string> written_;
  bool done_ = false;
};

}  // namespace publish
