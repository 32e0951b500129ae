// The parts of the file layer that need no system call of their own.
#include "platform/fs.h"

#include <algorithm>

#include "base/chunk.h"
#include "base/path.h"

namespace platform::fs {

File::File(File&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
  }
  return *this;
}

File::~File() { Close(); }

base::Result<std::string> ReadFile(const std::string& path) {
  auto file = OpenRead(path);
  if (!file) return file.error();
  std::string content;
  char buffer[base::kChunkSize];
  for (;;) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return content;
    content.append(buffer, *n);
  }
}

bool IsNotFound(const base::Error& error) {
  return error.kind() == base::ErrorKind::kNotFound;
}

bool HasName(const std::string& path) {
  size_t cut = path.size();
  while (cut > 0 &&
         !base::path::IsSeparator(base::path::kNative, path[cut - 1]))
    --cut;
  const std::string name = path.substr(cut);
  auto names = ListFolder(cut == 0 ? "." : path.substr(0, cut));
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

}  // namespace platform::fs
