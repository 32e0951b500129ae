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

namespace {

// Everything from the current offset of an opened file to its end.
base::Result<std::string> readRest(base::Result<File> file) {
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

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  return readRest(OpenRead(path));
}

base::Result<std::string> ReadRegularFile(const std::string& path) {
  return readRest(OpenRegular(path));
}

namespace {

// A failure of the new file, told as one of the file it replaces.
base::Error asReplaced(const base::Error& error, const std::string& fresh,
                       const std::string& path) {
  const std::string& text = error.message();
  for (std::string_view op : {"open ", "remove "}) {
    const std::string prefix = std::string(op) + fresh + ":";
    if (text.starts_with(prefix)) {
      return base::Error(error.kind(),
                         "open " + path + text.substr(prefix.size() - 1),
                         error.systemCode());
    }
  }
  return error;
}

}  // namespace

base::Status WriteFileAtomically(
    const std::string& path, unsigned permissions,
    const std::function<base::Status(File& file)>& write) {
  const std::string fresh = path + ".new";
  if (auto st = RemoveOwnFile(fresh); !st)
    return asReplaced(st.error(), fresh, path);
  auto file = CreateNew(fresh, permissions);
  if (!file) return asReplaced(file.error(), fresh, path);
  file->ReportAs(path);
  base::Status written = write(*file);
  if (written) written = file->Flush();
  file->Close();
  if (written) written = RenameDurably(fresh, path);
  if (!written) (void)RemoveOwnFile(fresh);
  return written;
}

base::Status WriteFileAtomically(const std::string& path,
                                 std::string_view content,
                                 unsigned permissions) {
  return WriteFileAtomically(
      path, permissions, [&](File& file) { return file.WriteAll(content); });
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
