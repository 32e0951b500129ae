#include "updater/installed_index.h"

#include <array>
#include <charconv>
#include <functional>

#include "crypto/sha256.h"
#include "updater/game_folder.h"

namespace updater {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kHeader = "quelt installed files 1\n";
constexpr std::string_view kSumKey = "sum ";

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

namespace {

// Gives the index's text in pieces as it is made, its checksum line last.
base::Status encode(const std::vector<InstalledEntry>& files,
                    const std::function<base::Status(std::string_view)>& out) {
  crypto::Sha256 sha;
  std::string piece(kHeader);
  auto flush = [&]() -> base::Status {
    sha.Update(piece);
    base::Status st = out(piece);
    piece.clear();
    return st;
  };
  for (const InstalledEntry& f : files) {
    if (f.name.find_first_of("\r\n") != std::string_view::npos) continue;
    piece.append(f.sha256).append(1, ' ');
    for (const std::string& n :
         {std::to_string(f.stamp.key.volume), std::to_string(f.stamp.key.index),
          std::to_string(f.stamp.size), std::to_string(f.stamp.modified),
          std::to_string(f.stamp.changed)}) {
      piece.append(n).append(1, ' ');
    }
    piece.append(f.name).append(1, '\n');
    if (piece.size() >= 32 * 1024) {
      if (auto st = flush(); !st) return st;
    }
  }
  if (auto st = flush(); !st) return st;
  return out(std::string(kSumKey) + sha.HexDigest() + '\n');
}

}  // namespace

std::string EncodeInstalledIndex(const std::vector<InstalledEntry>& files) {
  std::string text;
  (void)encode(files, [&](std::string_view piece) {
    text.append(piece);
    return base::Ok();
  });
  return text;
}

namespace {

// Reads an index from its text in pieces of any size, so that the text is
// never held whole: each complete line is taken as it arrives, the checksum
// line last.
class Decoder {
 public:
  base::Status Add(std::string_view bytes) {
    if (failed_) return damaged();
    carry_.append(bytes);
    size_t start = 0;
    for (size_t end; (end = carry_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (!line(std::string_view(carry_).substr(start, end + 1 - start))) {
        failed_ = true;
        return damaged();
      }
    }
    carry_.erase(0, start);
    return base::Ok();
  }

  base::Result<InstalledIndex> Finish() {
    if (failed_ || !summed_ || !carry_.empty()) return damaged();
    return std::move(index_);
  }

 private:
  // One line with its line feed.
  bool line(std::string_view text) {
    if (summed_) return false;  // nothing may follow the checksum
    if (!headed_) {
      headed_ = text == kHeader;
      sha_.Update(text);
      return headed_;
    }
    if (text.starts_with(kSumKey)) {
      summed_ = true;
      return text.substr(kSumKey.size()) == sha_.HexDigest() + '\n';
    }
    sha_.Update(text);
    text.remove_suffix(1);
    if (text.size() < 65 || text[64] != ' ') return false;
    InstalledFile file;
    file.sha256 = std::string(text.substr(0, 64));
    if (!crypto::IsSha256Hex(file.sha256)) return false;
    text.remove_prefix(65);
    fs::FileStamp& s = file.stamp;
    if (!number(text, s.key.volume) || !number(text, s.key.index) ||
        !number(text, s.size) || !number(text, s.modified) ||
        !number(text, s.changed) || text.empty()) {
      return false;
    }
    index_[std::string(text)] = std::move(file);
    return true;
  }

  crypto::Sha256 sha_;
  std::string carry_;
  InstalledIndex index_;
  bool headed_ = false, summed_ = false, failed_ = false;
};

}  // namespace

base::Result<InstalledIndex> DecodeInstalledIndex(std::string_view text) {
  Decoder decoder;
  if (auto st = decoder.Add(text); !st) return st.error();
  return decoder.Finish();
}

InstalledIndex ReadInstalledIndex(const std::string& pathToFolder) {
  // Never a FIFO or a link planted at its name: that reads as no index.
  auto file = fs::OpenRegular(GameFolder(pathToFolder).Index());
  if (!file) return {};
  Decoder decoder;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) return {};
    if (*n == 0) break;
    if (!decoder.Add(std::string_view(buffer.data(), *n))) return {};
  }
  auto index = decoder.Finish();
  return index ? std::move(*index) : InstalledIndex{};
}

base::Status WriteInstalledIndex(const std::string& pathToFolder,
                                 const std::vector<InstalledEntry>& files) {
  // Its new text goes under the index's name and ".new" (NewIndex).
  return fs::WriteFileAtomically(
      GameFolder(pathToFolder).Index(), 0644, [&](fs::File& file) {
        return encode(files, [&](std::string_view piece) {
          return file.WriteAll(piece);
        });
      });
}

}  // namespace updater
