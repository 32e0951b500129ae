/*
 * Carries out file and folder work through POSIX calls and hands results back as base::Result or
 * base::Status. The open functions put a descriptor and its path into a File, whose methods then
 * read, write and flush through that descriptor and use the path in their error texts. Failed
 * calls go through posixError, which joins operation, path and errno, so errno has to be taken
 * before another system call can overwrite it. Queries built on stat follow a link, those built on
 * lstat describe the link itself. Rename falls back on a copy and a second rename when the two
 * paths lie on different file systems.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "platform/fs.h"

namespace platform::fs {
namespace {

// The parts are joined in order: "open", "a/b" and ENOENT give "open a/b: " and then strerror's
// words. The number is passed along as well, which lets Retold build the same failure again under
// another operation and path.
base::Error posixError(std::string_view op, const std::string& path, int code) {
  std::string text(op);
  text.append(" ").append(path).append(": ");
  text.append(code == EISDIR ? "is a directory" : std::strerror(code));
  // ENOTDIR too: a path running through a file cannot exist, as Windows
  // reports with "path not found".
  bool notFound = code == ENOENT || code == ENOTDIR;
  return base::Error(
      notFound ? base::ErrorKind::kNotFound : base::ErrorKind::kIo,
      std::move(text), code);
}

// Serves OpenRegular both for a link, where ELOOP's own text would mislead, and for a file that
// opened but has the wrong type, where there is no errno to report.
base::Error notRegular(const std::string& path) {
  return base::Error(base::ErrorKind::kIo,
                     "open " + path + ": not a regular file");
}

// Follows links, so a link to a folder counts as a folder; a stat that fails, for whatever reason,
// counts as no folder. It can overwrite errno, so callers save their code first.
bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Writes all of data at the file position, or at offset when given.
base::Status writeAll(int fd, const std::string& path, const void* data,
                      size_t size, std::optional<uint64_t> offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // One call may take fewer bytes than asked, so the loop goes on from where it stopped. With 10
    // bytes for offset 100 and a first write of 4, p moves by 4, size drops to 6 and the next
    // pwrite goes to offset 104.
    ssize_t n = offset ? ::pwrite(fd, p, size, static_cast<off_t>(*offset))
                       : ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write", path, errno);
    }
    // Zero bytes written for a nonzero size could repeat for ever, so it ends the loop as an
    // error.
    if (n == 0) {
      return base::Error(base::ErrorKind::kIo,
                         "write " + path + ": short write");
    }
    p += n;
    size -= static_cast<size_t>(n);
    if (offset) *offset += static_cast<uint64_t>(n);
  }
  return base::Ok();
}

}  // namespace

void File::Close() {
  // handle_ becomes kInvalid afterwards, so a second Close does nothing and cannot hit a
  // descriptor number that the system has since given to another file.
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

base::Result<size_t> File::Read(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return posixError("read", path_, errno);
  }
}

base::Status File::WriteAllAt(const void* data, size_t size, uint64_t offset) {
  return writeAll(static_cast<int>(handle_), path_, data, size, offset);
}

// Repeats pread until size bytes are there or the file ends, so a result below size means that the
// end was reached. Bytes gathered before an error are not reported. The position used by Read and
// WriteAll does not move.
base::Result<size_t> File::ReadAt(void* buffer, size_t size, uint64_t offset) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(static_cast<int>(handle_), p + done, size - done,
                        static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("read", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Result<uint64_t> File::Size() {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return posixError("read", path_, errno);
  }
  return static_cast<uint64_t>(st.st_size);
}

base::Status File::WriteAll(const void* data, size_t size) {
  return writeAll(static_cast<int>(handle_), path_, data, size, std::nullopt);
}

base::Result<File> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return posixError("open", path, errno);
  return File(fd, path);
}

base::Result<File> OpenRegular(const std::string& path) {
  // Not blocking: a FIFO opens at once, and is refused below unread.
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return notRegular(path);
    return posixError("open", path, errno);
  }
  File file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return posixError("open", path, errno);
  // A folder opens as OpenRead's would: reading it fails with its reason.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return notRegular(path);
  // O_NONBLOCK was needed for the open alone. It is taken off and the other status flags are kept,
  // so that the handle behaves like one from OpenRead.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return posixError("open", path, errno);
  return file;
}

base::Result<File> OpenAppend(const std::string& path) {
  // Not blocking: a FIFO with no reader fails at once instead of waiting.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return posixError("open", path, errno);
  return File(fd, path);
}

base::Result<File> OpenWrite(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return posixError("open", path, errno);
  return File(fd, path);
}

// Unlike OpenWrite and CreateNew, this follows a link and empties the file it names. The
// permissions, less the umask, count just for a file that is created; one already there keeps its
// mode.
base::Result<File> CreateTruncate(const std::string& path,
                                  unsigned permissions) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(permissions));
  if (fd < 0) return posixError("open", path, errno);
  return File(fd, path);
}

base::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return base::Ok();
  int unlinkError = errno;
  if (::rmdir(path.c_str()) == 0) return base::Ok();
  int rmdirError = errno;
  // Systems differ on what unlink says for a folder, but rmdir of a file is
  // always ENOTDIR: so that error of rmdir means the unlink error is real.
  return posixError("remove", path,
                    rmdirError == ENOTDIR ? unlinkError : rmdirError);
}

// For a/b/c where just a exists, the way up records the ends 5 and 3 and stops at a; the way down,
// read from the back of missing, makes a/b and then a/b/c. If given, made receives the folders
// this call created, parents first, and still holds them when a later mkdir fails.
base::Status MkdirAll(const std::string& path, unsigned permissions,
                      std::vector<std::string>* made) {
  // Up from the path to the nearest element that is there: it must be a
  // folder. Then down again, one mkdir a level.
  std::vector<size_t> missing;  // ends of the elements to make, deepest first
  size_t end = path.size();
  for (;;) {
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 0) break;
    const std::string prefix = path.substr(0, end);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return posixError("mkdir", prefix, ENOTDIR);
      break;
    }
    // Both codes mean that the answer lies higher up. In f/x with f a file, stat says ENOTDIR for
    // f/x, and the next round finds f and reports that.
    if (errno != ENOENT && errno != ENOTDIR)
      return posixError("mkdir", prefix, errno);
    missing.push_back(end);
    while (end > 0 && path[end - 1] != '/') --end;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string prefix = path.substr(0, *it);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(permissions)) != 0) {
      int code = errno;
      if (isDir(prefix)) continue;  // made meanwhile, or "a/." and the like
      return posixError("mkdir", prefix, code);
    }
    if (made) made->push_back(prefix);
  }
  return base::Ok();
}

base::Status Mkdir(const std::string& path, unsigned permissions) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(permissions)) != 0)
    return posixError("mkdir", path, errno);
  return base::Ok();
}

base::Result<File> CreateNew(const std::string& path, unsigned permissions) {
  // O_EXCL never follows a link at the path: it fails on it like on a file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(permissions));
  if (fd < 0) {
    int code = errno;
    // EEXIST alone does not tell what is there; a folder, or a link to one, is named as such.
    if (code == EEXIST && isDir(path)) code = EISDIR;
    return posixError("open", path, code);
  }
  return File(fd, path);
}

base::Status File::SetPermissions(unsigned permissions) {
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(permissions)) !=
      0) {
    return posixError("write", path_, errno);
  }
  return base::Ok();
}

namespace {

// A rename across file systems: the file is copied into a new file beside
// to, which is then renamed over it, so that to is never seen half-written.
base::Status copyThenRename(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return posixError("open", from, errno);
  auto in = OpenRead(from);
  if (!in) return in.error();
  const std::string temporary = to + ".quelt-new";
  ::unlink(temporary.c_str());  // left by a run that was killed
  auto out = CreateNew(temporary, st.st_mode & 07777);
  if (!out) return out.error();
  out->ReportAs(to);
  // The lambda gathers its several exits in copied, so that closing and cleaning up below happen
  // for each of them.
  base::Status copied = [&]() -> base::Status {
    // CreateNew's mode went through the umask: 0664 under umask 022 became 0644, and fchmod, which
    // ignores the umask, puts 0664 back.
    if (base::Status set = out->SetPermissions(st.st_mode & 07777); !set)
      return set;
    auto buffer = std::make_unique<char[]>(64 * 1024);
    for (;;) {
      auto n = in->Read(buffer.get(), 64 * 1024);
      if (!n) return n.error();
      if (*n == 0) return base::Ok();
      if (base::Status w = out->WriteAll(buffer.get(), *n); !w) return w;
    }
  }();
  out->Close();
  if (copied && ::rename(temporary.c_str(), to.c_str()) != 0) {
    int code = errno;
    copied =
        posixError("open", to, code == EISDIR || isDir(to) ? EISDIR : code);
  }
  // On failure the temporary goes and from stays as it was; from is unlinked once to is complete.
  if (!copied) {
    ::unlink(temporary.c_str());
    return copied;
  }
  ::unlink(from.c_str());
  return base::Ok();
}

}  // namespace

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return base::Ok();
  int code = errno;
  if (code == EXDEV) return copyThenRename(from, to);
  // A folder in to's place gives one of these codes, depending on the system and on whether from
  // is a folder too. Once isDir confirms it, the error reads "is a directory" in each of these
  // cases.
  if (code == EISDIR || code == ENOTEMPTY || code == EEXIST) {
    if (isDir(to)) code = EISDIR;
  }
  return posixError("open", to, code);
}

// A rename is stored in the folder, so to's folder is what gets synced. The file's contents are
// not flushed by that; File::Flush does it, before the rename. An error after the first line means
// that the rename took place but may not outlast a power failure.
base::Status RenameDurably(const std::string& from, const std::string& to) {
  if (auto st = Rename(from, to); !st) return st;
  const std::string folder = base::path::Dir(to);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return posixError("write", folder, errno);
  const int done = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (done != 0) return posixError("write", folder, code);
  return base::Ok();
}

base::Status RemoveOwnFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Ok();
  const int code = errno;
  // isDir follows links, so isLink is needed to tell a folder from a link to one. A link that
  // could not be unlinked keeps unlink's own error.
  if (isDir(path) && !isLink(path)) return posixError("remove", path, EISDIR);
  return posixError("remove", path, code);
}

// Goes one level deep: entries are unlinked, so a subfolder stops the work with an error when its
// turn comes, and what was unlinked by then is gone. RemoveTree is the one that descends.
base::Status RemoveFolderAndFiles(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return posixError("remove", path, errno);
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string file = path + "/" + e->d_name;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return posixError("remove", file, errno);
  }
  dir.reset();
  if (::rmdir(path.c_str()) != 0) return posixError("remove", path, errno);
  return base::Ok();
}

// A path with nothing there is an answer and no error: a default Info comes back. Whatever is not
// a folder has kind kFile here, a FIFO or a device too; special in LinkStat tells those apart.
base::Result<Info> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Info{};
    return posixError("open", path, errno);
  }
  Info info;
  info.kind = S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kFile;
  info.permissions = st.st_mode & 07777;
  // What a truncation would be refused, a replacement is refused too.
  if (info.kind == Kind::kFile) {
    // AT_EACCESS checks the effective user and group, the ones open goes by, where a plain access
    // check takes the real ones.
    info.writable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
    info.replaceable = info.writable;
  }
  return info;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<FileKey> KeyOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{static_cast<uint64_t>(st.st_dev),
                 static_cast<uint64_t>(st.st_ino)};
}

// Uses lstat, so a link gets its own key and not its target's, together with the number of names
// its inode has.
std::optional<LinkKey> LinkKeyOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return LinkKey{
      {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
      static_cast<uint32_t>(st.st_nlink)};
}

std::optional<FileIdentity> IdentityOf(const File& file) {
  struct stat st;
  if (::fstat(static_cast<int>(file.handle_), &st) != 0) return std::nullopt;
  return FileIdentity{
      {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
      static_cast<uint64_t>(st.st_nlink),
      S_ISREG(st.st_mode)};
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // Whole nanoseconds: 2 s and 5 ns become 2000000005. The cast comes first so that the product is
  // 64-bit even where time_t is 32.
  auto ns = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return FileStamp{
      {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
      static_cast<uint64_t>(st.st_size),
      ns(st.st_mtim),
      ns(st.st_ctim)};
}

base::Status CheckLength(const std::string& path) {
  // PATH_MAX counts the terminating NUL; NAME_MAX is the common limit of
  // the file systems a game folder lives on.
  if (path.size() >= PATH_MAX) return posixError("open", path, ENAMETOOLONG);
  size_t start = 0;
  // For a/bb the elements run from 0 to 1 and from 2 to 4; start then becomes 5, past the end.
  // Doubled slashes give empty elements, which pass.
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > NAME_MAX) return posixError("open", path, ENAMETOOLONG);
    start = end + 1;
  }
  return base::Ok();
}

base::Status CheckElement(const std::string& path, std::string_view element) {
  // A NUL would cut the path short in every system call.
  if (element.find('\0') != std::string_view::npos)
    return posixError("open", path, EINVAL);
  return base::Ok();
}

base::Error IsAFolder(std::string_view op, const std::string& path) {
  return posixError(op, path, EISDIR);
}

base::Error NotAFolder(std::string_view op, const std::string& path) {
  return posixError(op, path, ENOTDIR);
}

base::Error Refused(std::string_view op, const std::string& path) {
  return posixError(op, path, EACCES);
}

}  // namespace platform::fs

namespace platform::fs {

// Queues the file's changed pages, from offset 0 to the end, and returns without waiting for the
// disk. Nothing is sure to be stored by this, so the result is ignored and Flush or SyncVolume is
// still needed. Other systems than Linux do nothing here.
void File::StartWriteBack() {
#ifdef __linux__
  (void)::sync_file_range(static_cast<int>(handle_), 0, 0,
                          SYNC_FILE_RANGE_WRITE);
#endif
}

base::Status File::Flush() {
  if (::fsync(static_cast<int>(handle_)) != 0)
    return posixError("write", path_, errno);
  return base::Ok();
}

namespace {

// Empties the folder open as fd (which it takes over), never following a
// link; depth bounds the nesting a planted tree may have.
base::Status clearFolder(int fd, const std::string& path, int depth) {
  // From here the DIR owns fd and closes it. If fdopendir fails, fd is still open and has to be
  // closed by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    int code = errno;
    ::close(fd);
    return posixError("remove", path, code);
  }
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string inner = path + "/" + e->d_name;
    // Unlinking first needs no look at the type: files and links go at once, while a folder
    // answers EISDIR on Linux or EPERM, the POSIX code.
    if (::unlinkat(::dirfd(dir.get()), e->d_name, 0) == 0 || errno == ENOENT)
      continue;
    if (errno != EISDIR && errno != EPERM)
      return posixError("remove", inner, errno);
    // RemoveTree starts with 64, so a folder 64 levels below its path is cleared with depth 0 and
    // may hold files but no further folder. Each level keeps a descriptor open, and their number
    // is bounded by this too.
    if (depth == 0) return posixError("remove", inner, ENOTEMPTY);
    int sub = ::openat(::dirfd(dir.get()), e->d_name,
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return posixError("remove", inner, errno);
    if (auto st = clearFolder(sub, inner, depth - 1); !st) return st;
    if (::unlinkat(::dirfd(dir.get()), e->d_name, AT_REMOVEDIR) != 0)
      return posixError("remove", inner, errno);
  }
  return base::Ok();
}

}  // namespace

base::Status RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return posixError("remove", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return posixError("remove", path, errno);
    return base::Ok();
  }
  int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return posixError("remove", path, errno);
  if (auto cleared = clearFolder(fd, path, 64); !cleared) return cleared;
  if (::rmdir(path.c_str()) != 0) return posixError("remove", path, errno);
  return base::Ok();
}

base::Result<std::vector<std::string>> ListFolder(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return posixError("open", path, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// A link has kind kFile with link set, even when it leads to a folder or nowhere; special marks
// FIFOs, sockets and devices. writable and replaceable are not worked out here.
base::Result<Info> LinkStat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Info{};
    return posixError("open", path, errno);
  }
  Info info;
  info.kind = S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kFile;
  info.permissions = st.st_mode & 07777;
  info.link = S_ISLNK(st.st_mode);
  info.special = !info.link && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  return info;
}

base::Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return base::path::Clean(path);
  char buffer[PATH_MAX];
  if (!::getcwd(buffer, sizeof buffer)) return posixError("open", ".", errno);
  return base::path::Join({buffer, path});
}

base::Result<uint64_t> VolumeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return posixError("open", path, errno);
  return static_cast<uint64_t>(st.st_dev);
}

base::Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0)
    return posixError("open", path, errno);
  // f_bavail counts the blocks open to ordinary users in units of f_frsize: 1000 blocks of 4096
  // give 4096000. The cast keeps the product in 64 bits.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool CanChangeIn(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

base::Status SyncVolume(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return posixError("write", path, errno);
#ifdef __linux__
  // syncfs writes out the whole file system that the folder is on, so one call covers many files.
  int done = ::syncfs(fd);
#else
  int done = ::fsync(fd);
#endif
  int code = errno;
  ::close(fd);
  if (done != 0) return posixError("write", path, code);
  return base::Ok();
}

base::Error NotEmpty(std::string_view op, const std::string& path) {
  return posixError(op, path, ENOTEMPTY);
}

base::Error Exists(std::string_view op, const std::string& path) {
  return posixError(op, path, EEXIST);
}

base::Error NoSpace(std::string_view op, const std::string& path) {
  return posixError(op, path, ENOSPC);
}

// Gives a failure a new operation and path but keeps its number, from which posixError works out
// kind and text anew. Without a number there is nothing to rebuild from, and the cause goes back
// as it is.
base::Error Retold(std::string_view op, const std::string& path,
                   const base::Error& cause) {
  if (cause.systemCode() == 0) return cause;
  return posixError(op, path, cause.systemCode());
}

}  // namespace platform::fs
