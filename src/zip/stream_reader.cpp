#include "zip/stream_reader.h"

#include <algorithm>
#include <memory>

#include "zip/internal/format.h"
#include "zip/internal/inflater.h"

namespace zip {

using namespace format;  // the signatures, the local header, error texts

namespace {

constexpr size_t kOutSize = 32 * 1024;

}  // namespace

// The inflater and the buffer it fills, made once and reset for every
// deflated entry.
struct StreamReader::Inflater {
  Inflater() : out(new uint8_t[kOutSize]) {}
  format::Inflater inflater;
  bool ended = false;  // the deflate stream came to its end
  std::unique_ptr<uint8_t[]> out;
};

StreamReader::StreamReader(EntrySink& sink, uint64_t maxEntrySize)
    : sink_(sink),
      maxEntrySize_(maxEntrySize),
      inflater_(std::make_unique<Inflater>()) {}
StreamReader::~StreamReader() = default;

base::Status StreamReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && state_ == State::kReading) {
    const size_t before = bytes.size();
    base::Status st = remaining_ > 0 ? data(bytes) : header(bytes);
    offset_ += before - bytes.size();
    if (!st) return st;
  }
  return base::Ok();
}

base::Status StreamReader::fail(base::Error error) {
  state_ = State::kFailed;
  return error;
}

// Gathers the next local header; at its end the entry begins.
base::Status StreamReader::header(std::string_view& bytes) {
  auto need = [&](size_t length) {
    const size_t n =
        std::min(bytes.size(), length - std::min(length, header_.size()));
    header_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    return header_.size() >= length;
  };
  if (header_.empty()) headerOffset_ = offset_;
  if (!need(4)) return base::Ok();
  const uint32_t signature = Load32(header_.data());
  if (signature == kDirectoryHeaderSignature ||
      signature == kDirectoryEndSignature ||
      signature == kDirectory64EndSignature) {
    state_ = State::kDirectory;
    return base::Ok();
  }
  if (signature != kLocalHeaderSignature) {
    state_ = State::kRefused;
    return base::Ok();
  }
  if (!need(kLocalHeaderLength)) return base::Ok();
  const LocalHeader local = *ParseLocalHeader(header_.data());
  if (!need(local.length())) return base::Ok();
  const std::string_view whole(header_);

  LocalEntry entry;
  entry.localHeaderOffset = headerOffset_;
  entry.flags = local.flags;
  entry.method = local.method;
  entry.crc32 = local.crc32;
  entry.name = whole.substr(kLocalHeaderLength, local.nameLength);
  LocalHeader sizes = local;
  // ZIP64: the maxed-out sizes are in the extra field.
  if (!ReadZip64Sizes(sizes, whole.substr(kLocalHeaderLength + local.nameLength,
                                          local.extraLength))) {
    state_ = State::kRefused;
    return base::Ok();
  }
  entry.compressedSize = sizes.compressedSize;
  entry.uncompressedSize = sizes.uncompressedSize;
  header_.clear();
  // Without its size up front, an entry's end cannot be found.
  if ((entry.flags & 0x8) != 0 || entry.compressedSize > maxEntrySize_) {
    state_ = State::kRefused;
    return base::Ok();
  }
  entry_ = std::move(entry);
  remaining_ = entry_.compressedSize;
  produced_ = 0;
  crc_ = 0;
  checking_ = false;
  // Encrypted entries and other methods are passed over: their end is known.
  if ((entry_.flags & 0x41) != 0 ||
      (entry_.method != kStored && entry_.method != kDeflated))
    return base::Ok();
  auto wanted = sink_.Begin(entry_);
  if (!wanted) return fail(wanted.error());
  if (!*wanted) return base::Ok();
  if (entry_.method == kDeflated) {
    if (!inflater_->inflater.Reset())
      return endEntry(base::Error("zip: out of memory"));
    inflater_->ended = false;
  }
  checking_ = true;
  // A deflate stream has at least its final block.
  if (remaining_ == 0) {
    return endEntry(entry_.method == kDeflated ? TruncatedError() : base::Ok());
  }
  return base::Ok();
}

// The entry's compressed bytes: inflated and checked while it is taken,
// else passed over.
base::Status StreamReader::data(std::string_view& bytes) {
  // At most 1 MiB at a time, so that a large piece is checked as it goes.
  const size_t n = static_cast<size_t>(
      std::min<uint64_t>({bytes.size(), remaining_, uint64_t{1} << 20}));
  std::string_view piece = bytes.substr(0, n);
  bytes.remove_prefix(n);
  remaining_ -= n;
  if (checking_) {
    auto give = [&](const char* out, size_t size) -> base::Status {
      produced_ += size;
      if (produced_ > entry_.uncompressedSize)
        return endEntry(FormatError("zip: more data than declared"));
      crc_ = Crc32(crc_, out, size);
      if (base::Status st = sink_.Data(std::string_view(out, size)); !st)
        return fail(st.error());
      return base::Ok();
    };
    if (entry_.method == kStored) {
      if (auto st = give(piece.data(), piece.size()); !st || !checking_)
        return st;
    } else {
      format::Inflater& inflater = inflater_->inflater;
      inflater.SetInput(reinterpret_cast<const uint8_t*>(piece.data()),
                        piece.size());
      for (;;) {
        const size_t inBefore = inflater.inputLeft();
        const format::Inflater::Step step =
            inflater.Inflate(inflater_->out.get(), kOutSize);
        const size_t made = step.produced;
        if (made > 0) {
          if (auto st = give(
                  reinterpret_cast<const char*>(inflater_->out.get()), made);
              !st || !checking_)
            return st;
        }
        if (step.status == format::Inflater::Status::kEnd) {
          inflater_->ended = true;
          break;
        }
        if (step.status != format::Inflater::Status::kMore)
          return endEntry(FormatError("zip: corrupt deflate data"));
        // Room left over: the inflater wants more input.
        if (made < kOutSize || (made == 0 && inflater.inputLeft() == inBefore))
          break;
      }
      // Bytes after the end of the deflate stream are not looked at.
      if (checking_ && inflater_->ended) {
        inflater.SetInput(nullptr, 0);
        return endEntry(base::Ok());
      }
    }
  }
  if (remaining_ == 0 && checking_) {
    if (entry_.method == kDeflated) return endEntry(TruncatedError());
    return endEntry(base::Ok());
  }
  return base::Ok();
}

// The entry's checks at its end; then its remaining bytes are passed over.
base::Status StreamReader::endEntry(base::Status checked) {
  checking_ = false;
  if (checked && produced_ != entry_.uncompressedSize)
    checked = TruncatedError();
  if (checked && crc_ != entry_.crc32) checked = FormatError(kChecksum);
  if (base::Status st = sink_.End(checked); !st) return fail(st.error());
  return base::Ok();
}

}  // namespace zip
