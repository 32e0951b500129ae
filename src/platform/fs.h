// The file system, behind one interface with one implementation per OS.
//
// Every failure is an Error whose text is "<op> <path>: <reason>", with op one
// of open, read, write, remove, mkdir, the path as the caller gave it and the
// reason the system's own text for the error code (which the Error keeps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::fs {

struct FileIdentity;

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
  // The whole buffer at offset (a file shorter than that grows); the write
  // position is not used. Fails as WriteAll.
  base::Status WriteAllAt(const void* data, size_t size, uint64_t offset);
  // Up to size bytes from offset, fewer only at the end of the file (0 at or
  // past it); the read position is not used. Fails with "read path: ...".
  base::Result<size_t> ReadAt(void* buffer, size_t size, uint64_t offset);
  // The file's length in bytes; fails with "read path: ...".
  base::Result<uint64_t> Size();
  // Sets the permission bits exactly (no umask); Windows keeps only the
  // owner's write bit, as the read-only mark. Fails with "write path: ...".
  base::Status SetPermissions(unsigned permissions);
  // Starts writing the file's data to the disk without waiting (Linux);
  // Windows flushes it here. Errors show at the later SyncVolume.
  void StartWriteBack();
  // The file's data and size on the disk. Fails with "write path: ...".
  base::Status Flush();
  // Later failures name this path instead of the one opened: a file staged
  // under another name reports as its destination.
  void ReportAs(std::string path) { path_ = std::move(path); }
  void Close();

  bool isOpen() const { return handle_ != kInvalid; }
  const std::string& path() const { return path_; }

 private:
  friend base::Result<File> OpenRead(const std::string& path);
  friend base::Result<File> OpenRegular(const std::string& path);
  friend base::Result<File> CreateTruncate(const std::string& path,
                                           unsigned permissions);
  friend base::Result<File> CreateNew(const std::string& path,
                                      unsigned permissions);
  friend base::Result<File> OpenAppend(const std::string& path);
  friend base::Result<File> OpenWrite(const std::string& path);
  friend std::optional<FileIdentity> IdentityOf(const File& file);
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
// Opens a new file for reading and writing with the permission bits. Fails
// when anything is at the path: never writes through a link or into a file
// planted there ("open path: is a directory" for a folder).
base::Result<File> CreateNew(const std::string& path, unsigned permissions);
// Opens an existing file for writing at its end, what it holds kept (to
// continue it or to append a mark). Never creates one, and never writes
// through a link at the path. "open path: ..." on failure.
base::Result<File> OpenAppend(const std::string& path);
// Opens an existing file for reading and writing anywhere in it (WriteAllAt),
// what it holds kept. Never creates one, and never writes through a link at
// the path. "open path: ..." on failure.
base::Result<File> OpenWrite(const std::string& path);
// The whole content of a file ("open ..." or "read ..." on failure).
base::Result<std::string> ReadFile(const std::string& path);
// Opens an existing regular file for reading, and nothing else: a link, a
// FIFO, a socket or a device at path fails with "open path: not a regular
// file", without being followed, read or waited on (a folder opens as with
// OpenRead, and reading it fails). For the files the updater made itself,
// which any program could have replaced.
base::Result<File> OpenRegular(const std::string& path);
// The whole content of a regular file (see OpenRegular).
base::Result<std::string> ReadRegularFile(const std::string& path);

// Replaces the file at path whole: write fills a new file made at
// path + ".new" with the permission bits (a file or link left there goes
// first, a folder there fails), which is flushed, renamed over path and the
// rename put on the disk, so that after a crash path holds the old content
// or all of the new. Failures of the new file name path; on any failure the
// new file goes and path is as it was.
base::Status WriteFileAtomically(
    const std::string& path, unsigned permissions,
    const std::function<base::Status(File& file)>& write);
base::Status WriteFileAtomically(const std::string& path,
                                 std::string_view content,
                                 unsigned permissions = 0666);
// Renames from over to, as Rename does, and puts the new name on the disk
// before it returns (POSIX: to's folder flushed; Windows: written through).
base::Status RenameDurably(const std::string& from, const std::string& to);
// Removes a file or a link at path, never a folder: one there stays and the
// failure is "remove path: is a directory". Nothing there is no failure.
base::Status RemoveOwnFile(const std::string& path);

// Removes a file (read-only included) or an empty folder; never recursive.
base::Status Remove(const std::string& path);
// Creates a folder and its missing parents, one level after the other (no
// recursion, however deep). Succeeds at once when a folder is there; fails
// when the path or a parent is something else. made, when given, gets the
// folders it made, outermost first.
base::Status MkdirAll(const std::string& path, unsigned permissions,
                      std::vector<std::string>* made = nullptr);
// Creates one folder; fails ("mkdir path: ...") when anything is there.
base::Status Mkdir(const std::string& path, unsigned permissions);

// Puts the file at from in the place of to in one step, replacing a file (or
// link) there; across file systems it is copied beside to first. Fails with
// "open to: ..." ("is a directory" for a folder at to); from then stays.
base::Status Rename(const std::string& from, const std::string& to);
// Removes a folder with the files directly in it; never goes deeper.
base::Status RemoveFolderAndFiles(const std::string& path);
// Removes what is at path with everything below it, never following a
// link: a link (at path or below) is removed itself, what it points to is
// untouched. Fails with "remove <path>: ..." (not-found when nothing is
// there).
base::Status RemoveTree(const std::string& path);
// The names in a folder ("." and ".." left out); "open path: ..." on failure.
base::Result<std::vector<std::string>> ListFolder(const std::string& path);

enum class Kind { kMissing, kFile, kFolder };
struct Info {
  Kind kind = Kind::kMissing;
  unsigned permissions = 0;  // of a file or folder that is there
  // false for a file that could not be opened for writing
  bool writable = true;
  // false for a file that could not be overwritten: not writable, or on
  // Windows hidden or system
  bool replaceable = true;
  bool link = false;  // LinkStat only: a link is there
  // LinkStat only: a FIFO, socket or device is there (POSIX)
  bool special = false;
};
// What is at path, links followed; a path that runs through a file or a
// dangling link is missing. Fails with "open path: ..." otherwise.
base::Result<Info> Stat(const std::string& path);
// What is at path itself, a link not followed: kFile for a file, a link of
// any kind (link set) or anything else that is no folder (special set),
// kFolder for a real folder.
base::Result<Info> LinkStat(const std::string& path);
// The path made absolute against the working directory, in clean form.
base::Result<std::string> Absolute(const std::string& path);
// Which volume the folder at path (links followed) lies on, and the bytes
// free there for this user. Fail with "open path: ...".
base::Result<uint64_t> VolumeOf(const std::string& path);
base::Result<uint64_t> FreeBytes(const std::string& path);
// Whether this user may make, rename and remove names in the folder at
// path (a guess on Windows, whose access lists only a try tells: true).
bool CanChangeIn(const std::string& path);
// Writes every file of the volume that path lies on to the disk, and the
// folder at path with it (Linux: syncfs; other POSIX: the folder alone;
// Windows: nothing, whose files flush one by one). "write path: ...".
base::Status SyncVolume(const std::string& path);
// True when both paths name the same existing file or folder.
bool SameFile(const std::string& a, const std::string& b);
// The identity of the file or folder at path (links followed); nothing
// when it cannot be read. Equal keys name the same file.
struct FileKey {
  uint64_t volume = 0, index = 0;
  bool operator==(const FileKey&) const = default;
};
std::optional<FileKey> KeyOf(const std::string& path);
// The identity of what is at path itself (a link not followed), and how
// many names (hard links) that file has; nothing when nothing is there or
// it cannot be read. Two paths with one identity and a single name are the
// same entry of one folder, however their texts differ (letter case, short
// names, links on the way).
struct LinkKey {
  FileKey key;
  uint32_t names = 1;
};
std::optional<LinkKey> LinkKeyOf(const std::string& path);
// True when the folder of path holds its last element under exactly that
// name, letter case included: on a volume that ignores case a path also
// finds a file whose stored name differs. False when it cannot be read.
bool HasName(const std::string& path);
// What an open file is: its identity, how many names (hard links) it has,
// and whether it is a regular file. Nothing when that cannot be read.
struct FileIdentity {
  FileKey key;
  uint64_t links = 0;
  bool regular = false;
};
std::optional<FileIdentity> IdentityOf(const File& file);
// What tells whether a file changed since it was last looked at: its
// identity, size and modification and change times (nanoseconds; the change
// time moves with every write, rename or attribute change and cannot be set
// back). Nothing when no file is at path (links followed) or it cannot be
// read.
struct FileStamp {
  FileKey key;
  uint64_t size = 0;
  int64_t modified = 0, changed = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> StampOf(const std::string& path);
// Fails with "open path: <the system's text>" when the path, or one of its
// elements, is longer than the file system takes.
base::Status CheckLength(const std::string& path);
// Fails with "open path: <the system's text>" when element (one element of
// path) is not a name the system can give a file: one with a NUL byte, and
// on Windows one with a character it refuses or a device name (CON, NUL,
// COM1, ...).
base::Status CheckElement(const std::string& path, std::string_view element);
// The failures the file functions give for something in the way:
// "<op> path: is a directory", a file where a folder must be (as MkdirAll
// reports it), and access denied (a file Windows will not replace).
base::Error IsAFolder(std::string_view op, const std::string& path);
base::Error NotAFolder(std::string_view op, const std::string& path);
base::Error Refused(std::string_view op, const std::string& path);
// A folder with content where an empty one must be, something where nothing
// may be, no room left: the system's own texts.
base::Error NotEmpty(std::string_view op, const std::string& path);
base::Error Exists(std::string_view op, const std::string& path);
base::Error NoSpace(std::string_view op, const std::string& path);
// The failure cause gives (its system code), told as op on path.
base::Error Retold(std::string_view op, const std::string& path,
                   const base::Error& cause);

// True when the failure says the path (or a parent) does not exist.
bool IsNotFound(const base::Error& error);

}  // namespace platform::fs
