/*
 * Does file and folder work through the wide Windows calls. A path first goes through SystemPath,
 * which may fail; the system gets the wide string, while error texts keep a narrow path. The open
 * functions store the HANDLE as an integer in a File, and its methods turn it back with toHandle.
 * GetLastError has to be read before another call can replace it. Opening with
 * FILE_FLAG_OPEN_REPARSE_POINT reaches a link itself instead of its target, and RemoveTree and
 * RemoveOwnFile use the attributes to choose between DeleteFileW and RemoveDirectoryW.
 */
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/path.h"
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

// One ReadFile of at most kMaxChunk bytes, so a request for 3 GiB returns 1 GiB at best and the
// caller has to ask again. At the end of a file ReadFile succeeds with n at 0.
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

base::Status File::WriteAllAt(const void* data, size_t size, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // The OVERLAPPED carries the position, its 64 bits split in two: offset 0x100000005 gives
    // Offset 5 and OffsetHigh 1. The open functions do not ask for FILE_FLAG_OVERLAPPED, so
    // WriteFile still returns after the write is done.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(size, kMaxChunk));
    if (!::WriteFile(toHandle(handle_), p, want, &n, &at)) {
      return SystemError("write", path_, ::GetLastError());
    }
    if (n == 0) {
      return base::Error(base::ErrorKind::kIo,
                         "write " + path_ + ": short write");
    }
    p += n;
    size -= n;
    offset += n;
  }
  return base::Ok();
}

// Fills the buffer piece by piece, and a result below size means that the file ended there. Unlike
// pread, these calls also move the handle's own position, so a Read afterwards goes on from where
// ReadAt stopped.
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
      // With a position given, a read that starts at or past the end fails with this code instead
      // of succeeding with n at 0.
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

// Writes at the handle's own position, in pieces: 2.5 GiB take at least three writes, two of 1 GiB
// and one for the half that is left.
base::Status File::WriteAll(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(size, kMaxChunk));
    if (!::WriteFile(toHandle(handle_), p, want, &n, nullptr)) {
      return SystemError("write", path_, ::GetLastError());
    }
    if (n == 0) {
      return base::Error(base::ErrorKind::kIo,
                         "write " + path_ + ": short write");
    }
    p += n;
    size -= n;
  }
  return base::Ok();
}

base::Result<File> OpenRead(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  // Backup semantics let a folder open too, so that reading it fails with
  // the system's own text, as on other systems. A file being read may still
  // be removed (the download's archive, read while it grows, goes when the
  // download fails), as on other systems.
  HANDLE h = ::CreateFileW(
      wide->c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return SystemError("open", path, ::GetLastError());
  }
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

base::Result<File> OpenRegular(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  // The reparse point itself opens, never what it names; a folder opens as
  // OpenRead's does, and reading it fails with the system's text.
  HANDLE h = ::CreateFileW(
      wide->c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return SystemError("open", path, ::GetLastError());
  File file(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info;
  // A pipe or a console also opens through CreateFileW, so the type is asked first and those are
  // refused before their file information is needed. A folder passes: its type is FILE_TYPE_DISK,
  // and just reparse points are turned away after that.
  if (::GetFileType(h) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return base::Error(base::ErrorKind::kIo,
                       "open " + path + ": not a regular file");
  }
  return file;
}

namespace {

// Opens path for reading and writing with the given sharing, disposition
// and flags. Windows has one permission: read-only, set when the owner may
// not write. A folder at the path fails with "is a directory".
base::Result<HANDLE> createFile(const std::string& path, unsigned permissions,
                                DWORD share, DWORD disposition, DWORD flags) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  // 0200 is the owner's write bit: 0644 gives a normal file, 0444 a read-only one. The handle
  // returned can write even to a file that has just been created read-only.
  flags |=
      (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, share,
                           nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Taken before attributes replaces it. The system's code for a folder in the way does not say
    // that it is one, hence the look at the attributes; the number is still passed on.
    DWORD code = ::GetLastError();
    DWORD attrs = attributes(*wide);
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return base::Error(base::ErrorKind::kIo,
                         "open " + path + ": is a directory",
                         static_cast<int>(code));
    }
    return SystemError("open", path, code);
  }
  return h;
}

// Opens an existing file (a link itself, not what it names) for access;
// others may read it meanwhile.
base::Result<HANDLE> openExisting(const std::string& path, DWORD access) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  // FILE_SHARE_READ alone makes this fail while someone else has the file open for writing, and
  // keeps later writers out as long as the handle is open. A folder does not open either, since
  // FILE_FLAG_BACKUP_SEMANTICS is not given.
  HANDLE h =
      ::CreateFileW(wide->c_str(), access, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return SystemError("open", path, ::GetLastError());
  return h;
}

}  // namespace

base::Result<File> OpenAppend(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA is what sends each write to the end of the file,
  // whatever the handle's position. GENERIC_WRITE would bring in both rights and lose that.
  auto h = openExisting(path, FILE_APPEND_DATA | SYNCHRONIZE);
  if (!h) return h.error();
  return File(reinterpret_cast<std::intptr_t>(*h), path);
}

base::Result<File> OpenWrite(const std::string& path) {
  auto h = openExisting(path, GENERIC_READ | GENERIC_WRITE);
  if (!h) return h.error();
  return File(reinterpret_cast<std::intptr_t>(*h), path);
}

base::Result<File> CreateTruncate(const std::string& path,
                                  unsigned permissions) {
  // CREATE_ALWAYS empties a file that is there. Without FILE_SHARE_DELETE the file cannot be
  // removed or renamed by others while this handle is open; CreateNew does give that sharing.
  auto h = createFile(path, permissions, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      CREATE_ALWAYS, 0);
  if (!h) return h.error();
  return File(reinterpret_cast<std::intptr_t>(*h), path);
}

// Tries both ways of deletion without asking first, and looks closer just when both fail. For a
// folder with files in it, DeleteFileW is denied and RemoveDirectoryW says that it is not empty;
// the attributes show a folder, so the second code is reported.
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
      // DeleteFileW refuses a read-only file, where unlink on other systems does not look at the
      // file's own mode. So the attribute is taken off and the deletion tried once more.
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

namespace {

// A prefix of a path as the wide functions take it: a drive's root needs
// its separator ("\\?\C:" alone is no folder).
std::string folderPrefix(const std::string& path, size_t end) {
  // "\\?\C:" has six characters with the colon at index 5, so it gets its separator back. A plain
  // "C:" or a longer prefix is returned unchanged.
  std::string prefix = path.substr(0, end);
  if (prefix.size() == 6 && prefix.starts_with("\\\\?\\") && prefix[5] == ':')
    prefix += '\\';
  return prefix;
}

}  // namespace

base::Status MkdirAll(const std::string& path, unsigned /*permissions*/,
                      std::vector<std::string>* made) {
  // Up from the path to the nearest element that is there: it must be a
  // folder. Then down again, one CreateDirectoryW a level.
  std::vector<size_t> missing;  // ends of the elements to make, deepest first
  // In \\?\C:\x\y with neither folder there, missing receives the ends 10 and 8. The walk then
  // stands at 6, where folderPrefix turns \\?\C: into the drive's root, which exists and stops it.
  // The second loop makes x first and then y.
  size_t end = path.size();
  for (;;) {
    while (end > 1 &&
           base::path::IsSeparator(base::path::kNative, path[end - 1]))
      --end;
    // A relative path whose elements are all missing runs out here and is made below the current
    // folder. An empty path gets here at once and succeeds with nothing made.
    if (end == 0) break;
    const std::string prefix = folderPrefix(path, end);
    auto wide = SystemPath("mkdir", prefix);
    if (!wide) return wide.error();
    DWORD attrs = attributes(*wide);
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) break;
      // Something other than a folder is in the way: "path not found", the
      // system's word for a path that runs through a file.
      return SystemError("mkdir", prefix, ERROR_PATH_NOT_FOUND);
    }
    // A lookup that failed for whatever reason counts as missing; the true reason then comes from
    // CreateDirectoryW on the way down.
    missing.push_back(end);
    while (end > 0 &&
           !base::path::IsSeparator(base::path::kNative, path[end - 1]))
      --end;
    if (end == 1 && base::path::IsSeparator(base::path::kNative, path[0]))
      break;  // the root of this drive
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string prefix = folderPrefix(path, *it);
    auto wide = SystemPath("mkdir", prefix);
    if (!wide) return wide.error();
    // Windows folders take no permission bits; they inherit their access.
    if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
      DWORD code = ::GetLastError();
      // Made meanwhile, or "a\." and the like name a folder that is there.
      DWORD attrs = attributes(*wide);
      if (attrs != INVALID_FILE_ATTRIBUTES &&
          (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        continue;
      }
      return SystemError("mkdir", prefix, code);
    }
    if (made) made->push_back(prefix);
  }
  return base::Ok();
}

// Strict where MkdirAll is lenient: a missing parent, or anything already at the path, is an
// error.
base::Status Mkdir(const std::string& path, unsigned /*permissions*/) {
  auto wide = SystemPath("mkdir", path);
  if (!wide) return wide.error();
  if (!::CreateDirectoryW(wide->c_str(), nullptr))
    return SystemError("mkdir", path, ::GetLastError());
  return base::Ok();
}

base::Result<File> CreateNew(const std::string& path, unsigned permissions) {
  // Never through a link planted at the name: the link itself is refused.
  auto h = createFile(path, permissions,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return h.error();
  return File(reinterpret_cast<std::intptr_t>(*h), path);
}

base::Status File::SetPermissions(unsigned permissions) {
  // Times left at zero mean that the file keeps its own. Zero attributes would mean no change as
  // well, so a file needs FILE_ATTRIBUTE_NORMAL to lose its read-only mark.
  FILE_BASIC_INFO info{};
  info.FileAttributes =
      (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  if (!::SetFileInformationByHandle(toHandle(handle_), FileBasicInfo, &info,
                                    sizeof info)) {
    return SystemError("write", path_, ::GetLastError());
  }
  return base::Ok();
}

namespace {

// MoveFileExW with flags; a folder in to's place is named as such.
base::Status moveFile(const std::string& from, const std::string& to,
                      DWORD flags) {
  auto wideFrom = SystemPath("open", from);
  if (!wideFrom) return wideFrom.error();
  auto wideTo = SystemPath("open", to);
  if (!wideTo) return wideTo.error();
  if (::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), flags)) {
    return base::Ok();
  }
  DWORD code = ::GetLastError();
  // A folder at to is named as the reason, since the code from MoveFileExW does not tell that a
  // folder is in the way.
  DWORD attrs = attributes(*wideTo);
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Error(base::ErrorKind::kIo, "open " + to + ": is a directory",
                       static_cast<int>(code));
  }
  return SystemError("open", to, code);
}

}  // namespace

base::Status Rename(const std::string& from, const std::string& to) {
  // Across volumes the system copies, then deletes from.
  return moveFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
}

// MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails here, where Rename would
// copy.
base::Status RenameDurably(const std::string& from, const std::string& to) {
  // Written through: the call returns once the rename is on the disk.
  return moveFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Removes one level: Remove takes files and empty folders, while a subfolder with something in it
// stops the loop with its error. The folder itself goes last, when it is empty.
base::Status RemoveFolderAndFiles(const std::string& path) {
  auto pattern = SystemPath("remove", path + "\\*");
  if (!pattern) return pattern.error();
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(pattern->c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    return SystemError("remove", path, ::GetLastError());
  }
  base::Status removed = base::Ok();
  do {
    std::wstring_view name = found.cFileName;
    // In a do loop, continue jumps to the condition: removed is still good there, so FindNextFileW
    // moves on to the next entry. After a failed Remove the condition ends the loop before
    // FindNextFileW runs.
    if (name == L"." || name == L"..") continue;
    removed = Remove(path + "\\" + win32::Narrow(name));
  } while (removed && ::FindNextFileW(find, &found));
  ::FindClose(find);
  // The search had to be closed before this point, since an open search handle keeps the folder
  // from going away.
  if (!removed) return removed;
  return Remove(path);
}

base::Result<Info> Stat(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  DWORD attrs = attributes(*wide);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    // These codes are taken to mean that nothing is there, so the answer is a default Info and no
    // error. Other failures, such as a denied access, are reported.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
        code == ERROR_BAD_NETPATH || code == ERROR_INVALID_NAME) {
      return Info{};
    }
    return SystemError("open", path, code);
  }
  Info info;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = Kind::kFolder;
    // The read-only attribute of a folder does not stop changes inside it, so it has no part in
    // the permissions.
    info.permissions = 0777;
  } else {
    info.kind = Kind::kFile;
    info.permissions = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    info.writable = (attrs & FILE_ATTRIBUTE_READONLY) == 0;
    // A hidden or system file can be written in place, but CREATE_ALWAYS with plain attributes, as
    // CreateTruncate uses it, is denied on one. That is why replaceable is stricter than writable.
    info.replaceable =
        (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                  FILE_ATTRIBUTE_SYSTEM)) == 0;
  }
  return info;
}

namespace {

// Access 0 asks for metadata alone, so this works even on a file that someone else holds without
// sharing. Backup semantics let folders open too. Links are followed, whereas LinkKeyOf adds
// FILE_FLAG_OPEN_REPARSE_POINT to get the link's own key.
bool fileId(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  auto wide = SystemPath("open", path);
  if (!wide) return false;
  HANDLE h = ::CreateFileW(
      wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  return ok;
}

}  // namespace

// Volume serial number and both index halves have to agree, so two hard links, or a link and its
// target, count as the same file. A path that cannot be opened equals nothing, not even itself.
bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return fileId(a, ia) && fileId(b, ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

std::optional<FileKey> KeyOf(const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!fileId(path, info)) return std::nullopt;
  // The halves join into 64 bits: high 1 and low 2 give 0x100000002. The high half is widened
  // first, because shifting a 32-bit value by 32 is undefined.
  return FileKey{info.dwVolumeSerialNumber,
                 (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<LinkKey> LinkKeyOf(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return std::nullopt;
  HANDLE h = ::CreateFileW(
      wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  if (!read) return std::nullopt;
  return LinkKey{{info.dwVolumeSerialNumber,
                  (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
                 static_cast<uint32_t>(info.nNumberOfLinks)};
}

std::optional<FileIdentity> IdentityOf(const File& file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(toHandle(file.handle_), &info))
    return std::nullopt;
  // Neither a folder nor a reparse point may be behind the handle. One from OpenRead shows a
  // link's target, while one from OpenWrite shows the link itself, which is then not regular.
  const bool regular =
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  return FileIdentity{
      {info.dwVolumeSerialNumber,
       (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
      info.nNumberOfLinks,
      regular};
}

std::optional<FileStamp> StampOf(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return std::nullopt;
  HANDLE h = ::CreateFileW(
      wide->c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  // Both queries go to one handle, so their answers belong to the same file even if the path is
  // replaced meanwhile. If either fails there is no stamp.
  const bool read = ::GetFileInformationByHandle(h, &info) != 0 &&
                    ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic,
                                                   sizeof basic) != 0;
  ::CloseHandle(h);
  if (!read || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  // Windows counts time in 100 ns steps.
  return FileStamp{{info.dwVolumeSerialNumber,
                    (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
                   (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                   basic.LastWriteTime.QuadPart * 100,
                   basic.ChangeTime.QuadPart * 100};
}

base::Status CheckLength(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  // The long form takes 32,767 UTF-16 units; an element at most 255.
  if (wide->size() >= 32767) {
    return SystemError("open", path, ERROR_FILENAME_EXCED_RANGE);
  }
  size_t start = 0;
  // Works on the wide path because the limits count UTF-16 units: an accented letter can be two
  // bytes in path and one unit here. Either separator ends an element.
  while (start < wide->size()) {
    size_t end = wide->find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = wide->size();
    if (end - start > 255) {
      return SystemError("open", path, ERROR_FILENAME_EXCED_RANGE);
    }
    start = end + 1;
  }
  return base::Ok();
}

base::Status CheckElement(const std::string& path, std::string_view element) {
  auto invalid = [&] { return SystemError("open", path, ERROR_INVALID_NAME); };
  for (char c : element) {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter would be
    // negative there and count as below 32.
    if (static_cast<unsigned char>(c) < 32 ||  // NUL included
        std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return invalid();
    }
  }
  // Device names, also with an extension, name no file in any folder.
  std::string base(element.substr(0, element.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // The name has been cut at its first dot and stripped of the spaces before it; now it is raised
  // to capitals. So "nul.tar.gz" becomes "NUL" and "com1 .log" becomes "COM1", and both are
  // refused below.
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  bool device = std::find(std::begin(kDevices), std::end(kDevices), base) !=
                std::end(kDevices);
  // COM10 passes because of its length, COM0 because of its digit; COM1 to COM9 and LPT1 to LPT9
  // are refused.
  if (base.size() == 4 &&
      (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
      base[3] <= '9') {
    device = true;
  }
  if (device) return invalid();
  return base::Ok();
}

// The text is written out here because the system's words for ERROR_ACCESS_DENIED would not
// mention a folder.
base::Error IsAFolder(std::string_view op, const std::string& path) {
  return base::Error(base::ErrorKind::kIo,
                     std::string(op) + " " + path + ": is a directory",
                     ERROR_ACCESS_DENIED);
}

base::Error NotAFolder(std::string_view op, const std::string& path) {
  return SystemError(op, path, ERROR_PATH_NOT_FOUND);
}

base::Error Refused(std::string_view op, const std::string& path) {
  return SystemError(op, path, ERROR_ACCESS_DENIED);
}

}  // namespace platform::fs

namespace platform::fs {

// Windows has no write-back to start: the file is flushed here, as each
// staged file is written.
void File::StartWriteBack() { (void)Flush(); }

// Needs a handle opened for writing: on one from OpenRead, FlushFileBuffers fails with access
// denied. It waits for the disk, so StartWriteBack takes that long as well.
base::Status File::Flush() {
  if (!::FlushFileBuffers(toHandle(handle_)))
    return SystemError("write", path_, ::GetLastError());
  return base::Ok();
}

namespace {

// Removes one name that is known not to be a real folder: a file (read-only
// too) or a link of either kind, never what the link points to.
base::Status removeLink(const std::string& path, DWORD attrs) {
  auto wide = SystemPath("remove", path);
  if (!wide) return wide.error();
  if (attrs & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(wide->c_str(),
                         attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  // A link to a folder carries the directory attribute, and RemoveDirectoryW is the call that
  // takes such a link and leaves its target alone. The same branch removes the folder that
  // removeTree has just emptied.
  const bool ok = (attrs & FILE_ATTRIBUTE_DIRECTORY)
                      ? ::RemoveDirectoryW(wide->c_str())
                      : ::DeleteFileW(wide->c_str());
  if (!ok) return SystemError("remove", path, ::GetLastError());
  return base::Ok();
}

// Works from the bottom up: the entries go before the folder that holds them. The first failure
// ends the whole walk, and what was removed until then stays removed.
base::Status removeTree(const std::string& path, DWORD attrs, int depth) {
  // A link or junction to a folder is removed itself, never entered.
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return removeLink(path, attrs);
  }
  // RemoveTree passes 64 and each level takes one off, so a folder 64 levels down arrives with 0
  // and is refused even if it is empty. Files and links are dealt with before this check and still
  // go at that level.
  if (depth == 0) return SystemError("remove", path, ERROR_DIR_NOT_EMPTY);
  auto pattern = SystemPath("remove", path + "\\*");
  if (!pattern) return pattern.error();
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(pattern->c_str(), &found);
  // If the listing cannot be opened, the removal below is tried all the same, and its outcome is
  // the answer.
  if (find != INVALID_HANDLE_VALUE) {
    base::Status removed = base::Ok();
    do {
      std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      removed = removeTree(path + "\\" + win32::Narrow(name),
                           found.dwFileAttributes, depth - 1);
    } while (removed && ::FindNextFileW(find, &found));
    ::FindClose(find);
    if (!removed) return removed;
  }
  return removeLink(path, attrs);
}

}  // namespace

// A path with nothing at it is an error here, whereas RemoveOwnFile takes it as done.
base::Status RemoveTree(const std::string& path) {
  auto wide = SystemPath("remove", path);
  if (!wide) return wide.error();
  DWORD attrs = attributes(*wide);
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return SystemError("remove", path, ::GetLastError());
  return removeTree(path, attrs, 64);
}

base::Status RemoveOwnFile(const std::string& path) {
  auto wide = SystemPath("remove", path);
  if (!wide) return wide.error();
  DWORD attrs = attributes(*wide);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return base::Ok();
    return SystemError("remove", path, code);
  }
  // A link to a folder has both attributes and is removed as a link. A real folder is refused,
  // even an empty one.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return base::Error(base::ErrorKind::kIo,
                       "remove " + path + ": is a directory",
                       static_cast<int>(ERROR_DIRECTORY));
  }
  return removeLink(path, attrs);
}

// Names come without the folder's path and in the order in which the system lists them, not
// sorted.
base::Result<std::vector<std::string>> ListFolder(const std::string& path) {
  auto pattern = SystemPath("open", path + "\\*");
  if (!pattern) return pattern.error();
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(pattern->c_str(), &found);
  if (find == INVALID_HANDLE_VALUE)
    return SystemError("open", path, ::GetLastError());
  std::vector<std::string> names;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win32::Narrow(name));
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return names;
}

base::Result<Info> LinkStat(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  DWORD attrs = attributes(*wide);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
        code == ERROR_BAD_NETPATH || code == ERROR_INVALID_NAME) {
      return Info{};
    }
    return SystemError("open", path, code);
  }
  Info info;
  info.link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A reparse point counts as a link and has kind kFile even when it leads to a folder, so code
  // that descends by kind stays out of it. Its permissions are then worked out as for a file.
  info.kind = (attrs & FILE_ATTRIBUTE_DIRECTORY) && !info.link ? Kind::kFolder
                                                               : Kind::kFile;
  info.permissions = info.kind == Kind::kFolder          ? 0777
                     : (attrs & FILE_ATTRIBUTE_READONLY) ? 0444
                                                         : 0666;
  return info;
}

base::Result<std::string> Absolute(const std::string& path) {
  auto wide = SystemPath("open", path.empty() ? "." : path);
  if (!wide) return wide.error();
  // The first call gives the room needed with the terminator counted, the second the length
  // without it. For a result of C:\a these are 5 and 4, and the resize cuts off the NUL that would
  // otherwise stay in the string.
  DWORD size = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (size == 0) return SystemError("open", path, ::GetLastError());
  std::wstring full(size, L'\0');
  size = ::GetFullPathNameW(wide->c_str(), size, full.data(), nullptr);
  if (size == 0) return SystemError("open", path, ::GetLastError());
  full.resize(size);
  std::string narrow = win32::Narrow(full);
  // \\?\C:\a becomes C:\a. In \\?\UNC\server\share index 5 is an N, so the prefix stays; the rest
  // alone would be a relative path.
  if (narrow.starts_with("\\\\?\\") && narrow.size() > 6 && narrow[5] == ':')
    narrow.erase(0, 4);
  return base::path::Clean(narrow);
}

base::Result<uint64_t> VolumeOf(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  HANDLE h = ::CreateFileW(
      wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return SystemError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  // Read before CloseHandle can replace it, and used just when ok is false.
  DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return SystemError("open", path, code);
  return static_cast<uint64_t>(info.dwVolumeSerialNumber);
}

base::Result<uint64_t> FreeBytes(const std::string& path) {
  auto wide = SystemPath("open", path);
  if (!wide) return wide.error();
  ULARGE_INTEGER available;
  // This number is what the calling user may still fill, quotas included, and not all that is free
  // on the volume.
  if (!::GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr))
    return SystemError("open", path, ::GetLastError());
  return static_cast<uint64_t>(available.QuadPart);
}

// Answers without looking at the path, so a refusal first shows in the operation that follows.
bool CanChangeIn(const std::string& /*path*/) { return true; }

// Makes no volume-wide flush: StartWriteBack has already flushed each file it was called on.
base::Status SyncVolume(const std::string& /*path*/) { return base::Ok(); }

base::Error NotEmpty(std::string_view op, const std::string& path) {
  return SystemError(op, path, ERROR_DIR_NOT_EMPTY);
}

base::Error Exists(std::string_view op, const std::string& path) {
  return SystemError(op, path, ERROR_ALREADY_EXISTS);
}

base::Error NoSpace(std::string_view op, const std::string& path) {
  return SystemError(op, path, ERROR_DISK_FULL);
}

// An error without a system code has nothing to look up and goes back with its own operation and
// path. Otherwise the same number gets its text again under the new ones.
base::Error Retold(std::string_view op, const std::string& path,
                   const base::Error& cause) {
  if (cause.systemCode() == 0) return cause;
  return SystemError(op, path, static_cast<unsigned long>(cause.systemCode()));
}

}  // namespace platform::fs
