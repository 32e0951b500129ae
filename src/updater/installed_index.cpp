#include "updater/installed_index.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/path.h"
#include "crypto/sha256.h"
#include "updater/constants.h"

namespace updater {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kHeader = "quelt installed files 1\n";
constexpr std::string_view kSumKey = "sum ";

std::string digestOf(std::string_view text) {
  crypto::Sha256 sha;
  sha.Update(text);
  return sha.HexDigest();
}

base::Error damaged() { return base::Error("installed index: damaged"); }

// The next space-separated field of line, as a number.
template <typename T>
bool number(std::string_view& line, T& out) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(line.data(), line.data() + space, out);
  if (ec != std::errc() || end != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
}

}  // namespace

std::string EncodeInstalledIndex(const InstalledIndex& index) {
  // Sorted, so that the same index always reads the same.
  std::vector<const InstalledIndex::value_type*> files;
  files.reserve(index.size());
  for (const auto& file : index) {
    if (file.first.find_first_of("\r\n") == std::string::npos)
      files.push_back(&file);
  }
  std::sort(files.begin(), files.end(),
            [](auto* a, auto* b) { return a->first < b->first; });
  std::string text(kHeader);
  for (const auto* file : files) {
    const InstalledFile& f = file->second;
    text += f.sha256 + ' ' + std::to_string(f.stamp.key.volume) + ' ' +
            std::to_string(f.stamp.key.index) + ' ' +
            std::to_string(f.stamp.size) + ' ' +
            std::to_string(f.stamp.modified) + ' ' +
            std::to_string(f.stamp.changed) + ' ' + file->first + '\n';
  }
  return text + std::string(kSumKey) + digestOf(text) + '\n';
}

base::Result<InstalledIndex> DecodeInstalledIndex(std::string_view text) {
  // The last line holds the checksum of everything before it.
  if (text.size() < kSumKey.size() + 65 || text.back() != '\n')
    return damaged();
  const size_t sumAt = text.size() - kSumKey.size() - 65;
  const std::string_view body = text.substr(0, sumAt);
  if (text.substr(sumAt, kSumKey.size()) != kSumKey ||
      text.substr(sumAt + kSumKey.size(), 64) != digestOf(body) ||
      !body.starts_with(kHeader)) {
    return damaged();
  }
  InstalledIndex index;
  std::string_view rest = body.substr(kHeader.size());
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return damaged();
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.size() < 65 || line[64] != ' ') return damaged();
    InstalledFile file;
    file.sha256 = std::string(line.substr(0, 64));
    if (!crypto::IsSha256Hex(file.sha256)) return damaged();
    line.remove_prefix(65);
    fs::FileStamp& s = file.stamp;
    if (!number(line, s.key.volume) || !number(line, s.key.index) ||
        !number(line, s.size) || !number(line, s.modified) ||
        !number(line, s.changed) || line.empty()) {
      return damaged();
    }
    index[std::string(line)] = std::move(file);
  }
  return index;
}

InstalledIndex ReadInstalledIndex(const std::string& pathToFolder) {
  auto text =
      fs::ReadFile(base::path::Join({pathToFolder, kInstalledIndexName}));
  if (!text) return {};
  auto index = DecodeInstalledIndex(*text);
  return index ? std::move(*index) : InstalledIndex{};
}

base::Status WriteInstalledIndex(const std::string& pathToFolder,
                                 const InstalledIndex& index) {
  const std::string path =
      base::path::Join({pathToFolder, kInstalledIndexName});
  const std::string fresh =
      base::path::Join({pathToFolder, kNewInstalledIndexName});
  (void)fs::Remove(fresh);
  auto file = fs::CreateNew(fresh, 0644);
  if (!file) return file.error();
  base::Status written = file->WriteAll(EncodeInstalledIndex(index));
  file->Close();
  if (written) written = fs::Rename(fresh, path);
  if (!written) (void)fs::Remove(fresh);
  return written;
}

}  // namespace updater
