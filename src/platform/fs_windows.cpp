#include <windows.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/win32.h"

namespace platform::fs {
namespace {

using win32::SystemError;
using win32::SystemPath;

// ReadFile and WriteFile take 32-bit sizes.
constexpr size_t kMaxChunk = 1u << 30;

HANDLE toHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The attributes of a path, or INVALID_FILE_ATTRIBUTES with the error left
// for GetLastError.
DWORD attributes(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str());
}

}  // namespace

void File::Close() {
  if (handle_ != kInvalid) ::CloseHandle(toHandle(handle_));
  handle_ = kInvalid;
}

base::Result<size_t> File::Read(void* buffer, size_t size) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min(size, kMaxChunk));
  if (!::ReadFile(toHandle(handle_), buffer, want, &n, nullptr)) {
    DWORD code = ::GetLastError();
    // The writing end of a pipe went away: that is the end of the data.
    if (code == ERROR_BROKEN_PIPE) return size_t{0};
    return SystemError("read", path_, code);
  }
  return static_cast<size_t>(n);
}

base::Result<size_t> File::ReadAt(void* buffer, size_t size, uint64_t offset) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD want = static_cast<DWORD>(std::min(size - done, kMaxChunk));
    DWORD n = 0;
    if (!::ReadFile(toHandle(handle_), p + done, want, &n, &at)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return SystemError("read", path_, code);
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

base::Result<uint64_t> File::Size() {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(toHandle(handle_), &size)) {
    return SystemError("read", path_, ::GetLastError());
  }
  return static_cast<uint64_t>(size.QuadPart);
}

base::Status File::WriteAll(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(size, kMaxChunk));
    if (!::WriteFile(toHandle(handle_), p, want, &n, nullptr)) {
      return SystemError("write", path_, ::GetLastError());
    }
    if (n == 0) return base::Error("short write");
    p += n;
    size -= n;
  }
  return base::Ok();
}

base::Result<File> OpenRead(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  // Backup semantics let a folder open too, so that reading it fails with
  // the system's own text, as on other systems.
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return SystemError("open", path, ::GetLastError());
  }
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

base::Result<File> CreateTruncate(const std::string& path,
                                  unsigned permissions) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  // Windows has one permission: read-only, kept when the owner may not write.
  DWORD flags =
      (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    DWORD attrs = attributes(*wide);
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return base::Error("open " + path + ": is a directory",
                         static_cast<int>(code));
    }
    return SystemError("open", path, code);
  }
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

base::Result<File> CreateNew(const std::string& path, unsigned permissions) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  DWORD flags =
      (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, CREATE_NEW, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return SystemError("open", path, ::GetLastError());
  }
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

base::Status Remove(const std::string& path) {
  auto wide = SystemPath("remove", path);
  if (!wide) return wide.error();
  const wchar_t* p = wide->c_str();
  if (::DeleteFileW(p)) return base::Ok();
  DWORD code = ::GetLastError();
  if (::RemoveDirectoryW(p)) return base::Ok();
  DWORD dirCode = ::GetLastError();
  // Both failed the same way: that is the answer. Otherwise the attributes
  // tell which of the two failures describes the path.
  if (dirCode != code) {
    DWORD attrs = attributes(*wide);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      code = ::GetLastError();
    } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      code = dirCode;
    } else if (attrs & FILE_ATTRIBUTE_READONLY) {
      if (::SetFileAttributesW(p, attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (::DeleteFileW(p)) return base::Ok();
        code = ::GetLastError();
        // The file stays: leave it as read-only as it was.
        ::SetFileAttributesW(p, attrs);
      }
    }
  }
  return SystemError("remove", path, code);
}

base::Status MkdirAll(const std::string& path, unsigned permissions) {
  auto wide = SystemPath("mkdir", path);
  if (!wide) return wide.error();
  DWORD attrs = attributes(*wide);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Ok();
    // Something other than a folder is in the way: "path not found", the
    // system's word for a path that runs through a file.
    return SystemError("mkdir", path, ERROR_PATH_NOT_FOUND);
  }
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  if (start > 1) {
    std::string parent = path.substr(0, start - 1);
    // A drive's root needs its separator: "\\?\C:" alone is no folder.
    if (parent.size() == 6 && parent.starts_with("\\\\?\\") &&
        parent[5] == ':') {
      parent += '\\';
    }
    base::Status made = MkdirAll(parent, permissions);
    if (!made) return made;
  }
  // Windows folders take no permission bits; they inherit their access.
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    // "a\." and the like name a folder that is there after all.
    attrs = attributes(*wide);
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return base::Ok();
    }
    return SystemError("mkdir", path, code);
  }
  return base::Ok();
}

bool IsNotFound(const base::Error& error) {
  return error.code() == ERROR_FILE_NOT_FOUND ||
         error.code() == ERROR_PATH_NOT_FOUND ||
         error.code() == ERROR_BAD_NETPATH;
}

}  // namespace platform::fs
