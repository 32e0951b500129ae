#include "updater/install.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "base/chunk.h"
#include "base/log.h"
#include "base/path.h"
#include "platform/fs.h"
#include "zip/zip.h"

namespace updater {
namespace {

namespace fs = platform::fs;
namespace log = base::log;

// Removes each listed path as given; paths that are already gone are passed
// over, any other failure ends the list.
base::Status removeOldFiles(const std::vector<std::string>& oldFiles) {
  for (const std::string& path : oldFiles) {
    base::Status removed = fs::Remove(path);
    if (!removed && !fs::IsNotFound(removed.error())) return removed;
  }
  return base::Ok();
}

// Entry names separate elements with "/" or "\" on every platform.
bool isEntrySeparator(char c) {
  return base::path::IsSeparator(base::path::Flavor::kWindows, c);
}

// Windows drops trailing dots and spaces from each element, so ".. " or
// "..." could climb like "..": an element of only dots and spaces other than
// "." and ".." is refused on every platform.
bool isDotsAndSpaces(std::string_view element) {
  return !element.empty() && element != "." && element != ".." &&
         element.find_first_not_of(". ") == std::string_view::npos;
}

// A name that is rooted, starts with a drive or climbs above the folder it
// is unpacked into, with "/" and "\" both read as separators on every
// platform.
bool isInsecureName(std::string_view name) {
  if (!name.empty() && isEntrySeparator(name[0])) return true;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') ||
       (name[0] >= 'a' && name[0] <= 'z'))) {
    return true;
  }
  size_t depth = 0;
  for (size_t start = 0; start <= name.size();) {
    size_t end = start;
    while (end < name.size() && !isEntrySeparator(name[end])) ++end;
    std::string_view element = name.substr(start, end - start);
    if (isDotsAndSpaces(element)) return true;
    if (element == "..") {
      if (depth == 0) return true;
      --depth;
    } else if (!element.empty() && element != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

struct Mode {
  bool folder = false;
  unsigned permissions = 0;
};

// The folder flag and permission bits from the creator system and the
// external attributes (MS-DOS style or Unix mode in the upper half).
Mode modeOf(const zip::Entry& entry) {
  Mode mode;
  const uint32_t attributes = entry.externalAttributes;
  switch (entry.creatorSystem) {
    case 0:   // MS-DOS and FAT
    case 11:  // NTFS
    case 14:  // VFAT
      mode.folder = (attributes & 0x10) != 0;
      mode.permissions = mode.folder ? 0777 : 0666;
      if (attributes & 0x01) mode.permissions &= ~0222u;
      break;
    case 3:   // Unix
    case 19:  // OS X
      mode.folder = ((attributes >> 16) & 0xf000) == 0x4000;
      mode.permissions = (attributes >> 16) & 0777;
      break;
    default:
      break;
  }
  if (!entry.name.empty() && entry.name.back() == '/') mode.folder = true;
  return mode;
}

base::Status copyInto(zip::Reader& stream, fs::File& file, char* buffer) {
  for (;;) {
    auto n = stream.Read(buffer, base::kChunkSize);
    if (!n) return n.error();
    if (*n == 0) return base::Ok();
    base::Status written = file.WriteAll(buffer, *n);
    if (!written) return written;
  }
}

// Unpacks every entry of the archive src into the folder dest, in directory
// order; the first failure ends it and keeps what was unpacked before.
base::Status unzip(const std::string& src, const std::string& dest) {
  auto archive = zip::Archive::Open(src);
  if (!archive) return archive.error();
  // Folders known to exist, so that most files cost no folder look-up.
  std::unordered_set<std::string> madeFolders;
  auto buffer = std::make_unique<char[]>(base::kChunkSize);

  for (const zip::Entry& entry : archive->entries()) {
    auto stream = archive->OpenEntry(entry);
    if (!stream) return stream.error();
    if (isInsecureName(entry.name))
      return base::Error("zip: insecure file path");
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string target = base::path::Join({dest, name});
    const Mode mode = modeOf(entry);

    if (mode.folder) {
      // A folder that cannot be made is passed over: a file needing it
      // fails later with the reason. The owner keeps full access to what it
      // makes, or the entries inside could not be written.
      if (!madeFolders.contains(target) &&
          fs::MkdirAll(target, mode.permissions | 0700)) {
        madeFolders.insert(target);
      }
      continue;
    }

    std::string parent = base::path::Dir(target);
    if (!madeFolders.contains(parent)) {
      base::Status made = fs::MkdirAll(parent, 0777);
      if (!made) return made;
      madeFolders.insert(std::move(parent));
    }
    auto file = fs::CreateTruncate(target, 0666);
    if (!file) return file.error();
    base::Status copied = copyInto(*stream, *file, buffer.get());
    if (!copied) return copied;
  }
  return base::Ok();
}

}  // namespace

bool Upgrade(const std::string& newVersion, const std::string& pathToFolder,
             const std::vector<std::string>& oldFiles) {
  log::Println("Unpacking and updating game client...");
  base::Status removed = removeOldFiles(oldFiles);
  if (!removed) {
    log::Println("Error removing old files:", removed.error());
    return false;
  }
  base::Status unpacked = unzip(newVersion, pathToFolder);
  if (!unpacked) {
    log::Println("Error unpacking update:", unpacked.error());
    return false;
  }
  log::Println("Game client updated successfully.");
  return true;
}

}  // namespace updater
