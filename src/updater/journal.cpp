#include "updater/journal.h"

#include <array>
#include <charconv>

#include "base/path.h"
#include "crypto/sha256.h"
#include "platform/fs.h"

namespace updater {
namespace {

namespace fs = platform::fs;

// Version 1 named no game folder; it is still read.
constexpr std::string_view kHeader = "quelt-journal 2\n";
constexpr std::string_view kHeaderV1 = "quelt-journal 1\n";
constexpr std::string_view kSumTag = "sum ";

// A field as "<length>:<bytes> ": paths may hold any byte but NUL.
void putField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ' ';
}

bool takeField(std::string_view& in, std::string& field) {
  size_t length = 0;
  auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), length);
  if (ec != std::errc() || end == in.data()) return false;
  size_t at = static_cast<size_t>(end - in.data());
  if (at >= in.size() || in[at] != ':' || in.size() - at - 1 < length + 1)
    return false;
  field.assign(in.substr(at + 1, length));
  if (in[at + 1 + length] != ' ') return false;
  in.remove_prefix(at + 2 + length);
  return true;
}

bool isOp(char c) {
  return c == 'D' || c == 'B' || c == 'R' || c == 'M' || c == 'I';
}

base::Error damaged() { return base::Error("journal: damaged"); }

}  // namespace

// The length putField gives a field of n bytes.
size_t fieldLength(size_t n) { return std::to_string(n).size() + n + 2; }

std::string EncodeJournal(const Journal& journal) {
  // Made at its final length: a large commit's journal is the run's
  // largest text, and growing it would hold it up to twice over.
  size_t length = kHeader.size() + fieldLength(journal.recordBefore.size()) +
                  fieldLength(journal.folder.size()) + 1 + kSumTag.size() + 64 +
                  1;
  for (const JournalStep& step : journal.steps) {
    length += 2 + fieldLength(std::to_string(step.permissions).size()) +
              fieldLength(step.path.size()) + fieldLength(step.other.size()) +
              1;
  }
  std::string body;
  body.reserve(length);
  body += kHeader;
  putField(body, journal.recordBefore);
  putField(body, journal.folder);
  body += '\n';
  for (const JournalStep& step : journal.steps) {
    body += static_cast<char>(step.op);
    body += ' ';
    putField(body, std::to_string(step.permissions));
    putField(body, step.path);
    putField(body, step.other);
    body += '\n';
  }
  const std::string sum = crypto::Sha256Hex(body);
  body += kSumTag;
  body += sum;
  body += '\n';
  return body;
}

base::Result<Journal> DecodeJournal(std::string_view text, bool* done) {
  const size_t sumAt = text.rfind(kSumTag);
  if (sumAt == std::string_view::npos || sumAt == 0 || text[sumAt - 1] != '\n')
    return damaged();
  std::string_view body = text.substr(0, sumAt);
  std::string_view tail = text.substr(sumAt + kSumTag.size());
  const std::string sum = crypto::Sha256Hex(body);
  if (tail.size() < sum.size() + 1 || tail.substr(0, sum.size()) != sum ||
      tail[sum.size()] != '\n') {
    return damaged();
  }
  tail.remove_prefix(sum.size() + 1);
  *done = tail == kJournalDoneMark;

  const bool named = body.starts_with(kHeader);
  if (!named && !body.starts_with(kHeaderV1)) return damaged();
  body.remove_prefix(kHeader.size());
  Journal journal;
  if (!takeField(body, journal.recordBefore) ||
      (named && !takeField(body, journal.folder)) || body.empty() ||
      body[0] != '\n') {
    return damaged();
  }
  body.remove_prefix(1);
  while (!body.empty()) {
    if (body.size() < 2 || !isOp(body[0]) || body[1] != ' ') return damaged();
    JournalStep step{static_cast<JournalStep::Op>(body[0]), {}};
    body.remove_prefix(2);
    std::string permissions;
    if (!takeField(body, permissions) || !takeField(body, step.path) ||
        !takeField(body, step.other) || body.empty() || body[0] != '\n') {
      return damaged();
    }
    body.remove_prefix(1);
    auto [end, ec] = std::from_chars(permissions.data(),
                                     permissions.data() + permissions.size(),
                                     step.permissions);
    if (ec != std::errc() || end != permissions.data() + permissions.size())
      return damaged();
    journal.steps.push_back(std::move(step));
  }
  return journal;
}

base::Status WriteJournal(const std::string& path, const Journal& journal) {
  auto file = fs::CreateNew(path, 0644);
  if (!file) return file.error();
  if (auto st = file->WriteAll(EncodeJournal(journal)); !st) return st;
  if (auto st = file->Flush(); !st) return st;
  file->Close();
  // The journal's name in its folder reaches the disk too.
  return fs::SyncVolume(base::path::Dir(path));
}

base::Status MarkJournalDone(const std::string& path) {
  {
    // Only its end tells whether it is marked already.
    auto read = fs::OpenRegular(path);
    if (!read) return read.error();
    auto size = read->Size();
    if (!size) return size.error();
    if (*size >= kJournalDoneMark.size()) {
      std::string tail(kJournalDoneMark.size(), '\0');
      auto n = read->ReadAt(tail.data(), tail.size(),
                            *size - kJournalDoneMark.size());
      if (!n) return n.error();
      if (*n == tail.size() && tail == kJournalDoneMark) return base::Ok();
    }
  }
  // Appended: a write cut short leaves the journal whole, and not done.
  auto file = fs::OpenAppend(path);
  if (!file) return file.error();
  if (auto st = file->WriteAll(kJournalDoneMark); !st) return st;
  return file->Flush();
}

namespace {

// Read in pieces: an installed file may be as large as the pack's.
base::Result<std::string> digestOf(fs::File& file) {
  crypto::Sha256 sha;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto n = file.Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    sha.Update(std::string_view(buffer.data(), *n));
  }
  return sha.HexDigest();
}

}  // namespace

base::Result<std::string> DigestOfFile(const std::string& path) {
  // A folder in the file's place holds none; nor does a FIFO or device,
  // which is never opened.
  auto info = fs::Stat(path);
  if (!info) return info.error();
  if (info->kind != fs::Kind::kFile || !fs::StampOf(path)) return std::string();
  auto file = fs::OpenRead(path);
  if (!file) {
    if (fs::IsNotFound(file.error())) return std::string();
    return file.error();
  }
  return digestOf(*file);
}

base::Result<std::string> DigestOfOwnFile(const std::string& path) {
  auto info = fs::LinkStat(path);
  if (!info) return info.error();
  if (info->kind != fs::Kind::kFile || info->link || info->special)
    return std::string();
  auto file = fs::OpenRegular(path);
  if (!file) {
    if (fs::IsNotFound(file.error())) return std::string();
    return file.error();
  }
  return digestOf(*file);
}

}  // namespace updater
