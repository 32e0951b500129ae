// The file system, behind one interface with one implementation per OS.
//
// Every failure is an Error whose text is "<op> <path>: <reason>", with op one
// of open, read, write, remove, mkdir, the path as the caller gave it and the
// reason the system's own text for the error code (which the Error keeps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::fs {

// An open file; move-only, closed when destroyed (a failed close is ignored).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Up to size bytes; 0 at the end of the file. Fails with "read path: ...".
  base::Result<size_t> Read(void* buffer, size_t size);
  // The whole buffer, or "write path: ..." ("short write" when the system
  // stored less without reporting an error).
  base::Status WriteAll(const void* data, size_t size);
  base::Status WriteAll(std::string_view data) {
    return WriteAll(data.data(), data.size());
  }
  // Up to size bytes from offset, fewer only at the end of the file (0 at or
  // past it); the read position is not used. Fails with "read path: ...".
  base::Result<size_t> ReadAt(void* buffer, size_t size, uint64_t offset);
  // The file's length in bytes; fails with "read path: ...".
  base::Result<uint64_t> Size();
  void Close();

  bool isOpen() const { return handle_ != kInvalid; }
  const std::string& path() const { return path_; }

 private:
  friend base::Result<File> OpenRead(const std::string& path);
  friend base::Result<File> CreateTruncate(const std::string& path,
                                           unsigned permissions);
  friend base::Result<File> CreateNew(const std::string& path,
                                      unsigned permissions);
  // A POSIX descriptor or a Windows HANDLE; -1 is invalid for both.
  using Handle = std::intptr_t;
  static constexpr Handle kInvalid = -1;
  File(Handle handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}

  Handle handle_ = kInvalid;
  std::string path_;
};

// Opens an existing file for reading; nothing is created.
base::Result<File> OpenRead(const std::string& path);
// Opens for reading and writing, created with the permission bits when
// missing, cut to length 0 when present. No folder is created. A folder at
// the path fails with "open path: is a directory".
base::Result<File> CreateTruncate(const std::string& path,
                                  unsigned permissions);
// Creates a new file for reading and writing with the permission bits (on
// Windows: private to the user's profile as any new file); fails with
// "open path: <reason>" when anything is there already. Never overwrites.
base::Result<File> CreateNew(const std::string& path, unsigned permissions);
// The whole content of a file ("open ..." or "read ..." on failure).
base::Result<std::string> ReadFile(const std::string& path);

// Removes a file (read-only included) or an empty folder; never recursive.
base::Status Remove(const std::string& path);
// Creates a folder and its missing parents. Succeeds at once when a folder
// is there; fails when the path or a parent is something else.
base::Status MkdirAll(const std::string& path, unsigned permissions);

// True when the failure says the path (or a parent) does not exist.
bool IsNotFound(const base::Error& error);

}  // namespace platform::fs
