#include "updater/download_pieces.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/chunk.h"
#include "updater/constants.h"

namespace updater {
namespace {

namespace fs = platform::fs;
using Clock = std::chrono::steady_clock;
using release::kPartialValidatorName;

constexpr uint64_t kPieceSize = 4 << 20;
constexpr unsigned kArchivePermissions = 0666;
// Bytes that came ahead of the prefix are read back from the file (the page
// cache) in these steps.
constexpr size_t kReadBack = 256 * 1024;
// Gathered bytes of the prefix wait at most this long to be written.
constexpr auto kMaxWriteDelay = progress::kRedrawInterval;

std::atomic<uint64_t> pieceSizeForTest{0};

}  // namespace

uint64_t PieceSize() {
  const uint64_t forTest = pieceSizeForTest.load();
  return forTest != 0 ? forTest : kPieceSize;
}

void SetPieceSizeForTest(uint64_t length) { pieceSizeForTest = length; }

PieceWriter::PieceWriter(std::string url, ExpectedArchive expected,
                         ArchiveDigest& digest, ArchiveSink* sink)
    : url_(std::move(url)),
      expected_(std::move(expected)),
      size_(static_cast<uint64_t>(expected_.size.value_or(0))),
      digest_(digest),
      sink_(sink) {
  if (size_ > 0) todo_[0] = size_ - 1;
}

bool PieceWriter::TakeKept() {
  auto record = ReadRecord();
  if (!record) return false;
  if (!record->SameRelease(url_, expected_)) {
    DiscardPartial();
    return false;
  }
  auto there = fs::LinkStat(kUpdateArchiveName);
  auto file = there && there->kind == fs::Kind::kFile && !there->link
                  ? fs::OpenRegular(kUpdateArchiveName)
                  : base::Result<fs::File>(base::Error("not a file"));
  auto length = file ? file->Size() : base::Result<uint64_t>(0);
  if (!file || !OwnFile(*file, record->file) || !length) {
    file = fs::File();
    DiscardPartial();
    return false;
  }
  // Without spans (a download on one connection) the file is the prefix.
  std::vector<Span> spans;
  if (record->done)
    spans = *record->done;
  else if (*length > 0)
    spans.push_back({0, *length - 1});
  const uint64_t there_ = std::min<uint64_t>(*length, size_);
  for (const Span& s : spans) {
    if (s.first >= there_) break;
    markDone(s.first, std::min<uint64_t>(s.last, there_ - 1));
  }
  if (done_.empty()) {
    *file = fs::File();
    DiscardPartial();
    return false;
  }
  for (const auto& [first, last] : done_) {
    kept_ += last - first + 1;
    // What is done is not to be asked again.
    for (auto it = todo_.begin(); it != todo_.end();) {
      const uint64_t a = it->first, b = it->second;
      if (b < first || a > last) {
        ++it;
        continue;
      }
      it = todo_.erase(it);
      if (a < first) todo_[a] = first - 1;
      if (b > last) todo_[last + 1] = b;
    }
  }
  // The prefix is hashed now; the spans after it as it reaches them.
  const uint64_t prefix =
      done_.begin()->first == 0 ? done_.begin()->second + 1 : 0;
  buffer_.resize(kReadBack);
  for (uint64_t at = 0; at < prefix;) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kReadBack, prefix - at));
    auto n = file->ReadAt(buffer_.data(), want, at);
    if (!n || *n != want ||
        !digest_.Add(std::string_view(buffer_.data(), *n))) {
      *file = fs::File();
      DiscardPartial();
      return false;
    }
    at += *n;
  }
  prefix_ = prefix;
  keptValidator_ = validator_ = record->validator;
  keptFile_ = record->file;
  record_ = *record;
  // The sink sees an archive from its first byte: not a continued one.
  sink_ = nullptr;
  return true;
}

std::optional<http::ByteRange> PieceWriter::NextPiece(uint64_t maxLength) {
  if (todo_.empty()) return std::nullopt;
  // Near the end pieces shrink (to an eighth of what is left, at least an
  // eighth of a piece), so that the connections end close together.
  uint64_t left = 0;
  for (const auto& [first, last] : todo_) left += last - first + 1;
  const uint64_t length =
      std::clamp<uint64_t>(left / 8, std::max<uint64_t>(1, maxLength / 8),
                           std::max<uint64_t>(1, maxLength));
  auto it = todo_.begin();
  const uint64_t first = it->first, last = it->second;
  todo_.erase(it);
  const uint64_t end = std::min(last, first + length - 1);
  if (end < last) todo_[end + 1] = last;
  flight_[first] = first;
  return http::ByteRange{first, end};
}

base::Status PieceWriter::fail(base::Error error) {
  failedHere_ = true;
  return error;
}

base::Status PieceWriter::OnFirstHead(const http::ResponseHead& head) {
  if (head.completeLength >= 0 &&
      static_cast<uint64_t>(head.completeLength) != size_) {
    return fail(base::Error("archive " + std::string("\"") + url_ +
                            "\": size " + std::to_string(size_) +
                            " expected, the server's file has " +
                            std::to_string(head.completeLength) + " bytes"));
  }
  // A later call (one connection after a wrong answer) goes on as it was.
  if (started()) return base::Ok();
  if (!record_) validator_ = head.validator;
  if (record_) {
    auto file = fs::OpenWrite(kUpdateArchiveName);
    // Continued only into the file whose bytes were counted.
    if (!file || !OwnFile(*file, keptFile_))
      return fail(base::Error("open " + std::string(kUpdateArchiveName) +
                              ": not the file the kept download wrote"));
    file_ = std::move(*file);
  } else {
    DiscardPartial();
    auto file = fs::CreateNew(kUpdateArchiveName, kArchivePermissions);
    if (!file) return fail(file.error());
    file_ = std::move(*file);
    // Kept for a later run only when it can tell the file on the server is
    // the same (a strong validator) and the file here is this one.
    auto identity = fs::IdentityOf(file_);
    if (!head.validator.empty() && identity &&
        head.validator.find_first_of("\r\n") == std::string::npos &&
        url_.find_first_of("\r\n") == std::string::npos) {
      record_ =
          PartialRecord{url_,           expected_.sha256, expected_.size,
                        head.validator, identity->key,    std::vector<Span>{}};
      if (!writeRecord()) record_.reset();
    }
  }
  display_.emplace(static_cast<int64_t>(size_), static_cast<int64_t>(kept_),
                   kDownloadProgressText, progress::StandardError());
  started_ = true;
  if (sink_) sink_->OnStart(static_cast<int64_t>(size_));
  buffer_.resize(kReadBack);
  gathered_.reserve(2 * base::kChunkSize);
  return base::Ok();
}

base::Status PieceWriter::OnPieceBytes(uint64_t offset,
                                       std::string_view bytes) {
  if (offset + bytes.size() > size_)
    return fail(base::Error("archive \"" + url_ + "\": bytes past its size"));
  if (auto it = flight_.upper_bound(offset); it != flight_.begin())
    std::prev(it)->second = offset + bytes.size();
  // Bytes that extend the prefix are gathered and taken as they come, not
  // read back: written, hashed and handed on a buffer at a time, as on one
  // connection (a slow line's once kMaxWriteDelay has passed).
  if (offset == prefix_ + gathered_.size()) {
    gathered_.append(bytes);
    if (gathered_.size() >= base::kChunkSize ||
        Clock::now() - lastFlush_ >= kMaxWriteDelay)
      return flushGathered();
    return base::Ok();
  }
  if (base::Status written =
          file_.WriteAllAt(bytes.data(), bytes.size(), offset);
      !written)
    return fail(written.error());
  if (display_) display_->Add(static_cast<int64_t>(bytes.size()));
  return base::Ok();
}

base::Status PieceWriter::flushGathered() {
  if (gathered_.empty()) return base::Ok();
  base::Status written =
      file_.WriteAllAt(gathered_.data(), gathered_.size(), prefix_);
  if (written) {
    if (display_) display_->Add(static_cast<int64_t>(gathered_.size()));
    written = takePrefix(gathered_);
  } else {
    written = fail(written.error());
  }
  gathered_.clear();
  lastFlush_ = Clock::now();
  return written;
}

base::Status PieceWriter::takePrefix(std::string_view bytes) {
  if (base::Status added = digest_.Add(bytes); !added)
    return fail(added.error());
  if (sink_) {
    sink_->OnWritten(bytes);
    fed_ = true;
  }
  prefix_ += bytes.size();
  return base::Ok();
}

base::Status PieceWriter::OnPieceEnd(const http::ByteRange& piece,
                                     uint64_t end) {
  // What a piece took is in the file before it counts as done.
  base::Status flushed = flushGathered();
  flight_.erase(piece.first);
  if (end <= piece.last) todo_[end] = piece.last;
  if (end == piece.first) return base::Ok();
  if (!flushed) return flushed;
  markDone(piece.first, end - 1);
  if (base::Status fed = advancePrefix(); !fed) return fed;
  // A record that cannot be written only costs the next run these bytes.
  if (record_) (void)writeRecord();
  return base::Ok();
}

void PieceWriter::markDone(uint64_t first, uint64_t last) {
  auto it = done_.upper_bound(first);
  if (it != done_.begin()) {
    auto before = std::prev(it);
    if (before->second + 1 >= first) {
      first = before->first;
      last = std::max(last, before->second);
      done_.erase(before);
    }
  }
  it = done_.lower_bound(first);
  while (it != done_.end() && it->first <= last + 1) {
    last = std::max(last, it->second);
    it = done_.erase(it);
  }
  done_[first] = last;
}

// Hands the bytes that joined the prefix to the digest and the sink, in
// file order, read back from the file: the pieces complete after it, then
// what arrived of a piece still coming that it reached, whose later bytes
// OnPieceBytes then takes as they come.
base::Status PieceWriter::advancePrefix() {
  if (done_.empty() || done_.begin()->first != 0) return base::Ok();
  uint64_t prefix = done_.begin()->second + 1;
  if (auto it = flight_.find(std::max(prefix, prefix_)); it != flight_.end())
    prefix = it->second;
  while (prefix_ < prefix) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kReadBack, prefix - prefix_));
    auto n = file_.ReadAt(buffer_.data(), want, prefix_);
    if (!n) return fail(n.error());
    if (*n != want)
      return fail(base::Error("read " + std::string(kUpdateArchiveName) +
                              ": shorter than the bytes written"));
    if (base::Status taken = takePrefix(std::string_view(buffer_.data(), *n));
        !taken)
      return taken;
  }
  return base::Ok();
}

base::Status PieceWriter::writeRecord() {
  record_->done = std::vector<Span>();
  for (const auto& [first, last] : done_)
    record_->done->push_back({first, last});
  return WriteNew(kPartialValidatorName, RecordText(*record_));
}

void PieceWriter::EndDisplay() {
  if (display_) display_->End();
  buffer_ = std::string();
  gathered_ = std::string();
}

}  // namespace updater
