#include "publish/output.h"

namespace publish {

Outputs::~Outputs() {
  if (done_) return;
  for (const std::string& path : written_)
    (void)platform::fs::RemoveOwnFile(path);
}

base::Status Outputs::Write(
    const std::string& path,
    const std::function<base::Status(platform::fs::File& file)>& write) {
  base::Status written = platform::fs::WriteFileAtomically(path, 0666, write);
  if (written) written_.push_back(path);
  return written;
}

base::Status Outputs::Write(const std::string& path, std::string_view text) {
  return Write(path,
               [&](platform::fs::File& file) { return file.WriteAll(text); });
}

}  // namespace publish
