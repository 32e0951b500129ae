#include "zip/stream_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace zip {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDirectoryHeaderSignature = 0x02014b50;
constexpr uint32_t kDirectoryEndSignature = 0x06054b50;
constexpr uint32_t kDirectory64EndSignature = 0x06064b50;
constexpr size_t kLocalHeaderLength = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr size_t kOutSize = 32 * 1024;

uint16_t load16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
uint32_t load32(const char* p) {
  return static_cast<uint32_t>(load16(p)) | static_cast<uint32_t>(load16(p + 2))
                                                << 16;
}
uint64_t load64(const char* p) {
  return static_cast<uint64_t>(load32(p)) | static_cast<uint64_t>(load32(p + 4))
                                                << 32;
}

}  // namespace

// zlib's raw inflater and the buffer it fills, made once and reset for
// every deflated entry.
struct StreamReader::Inflater {
  Inflater() : out(new char[kOutSize]) {}
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  bool Start() {
    if (ready) return inflateReset(&z) == Z_OK;
    ready = inflateInit2(&z, -MAX_WBITS) == Z_OK;
    return ready;
  }
  z_stream z{};
  bool ready = false;
  bool ended = false;  // the deflate stream came to its end
  std::unique_ptr<char[]> out;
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
  const uint32_t signature = load32(header_.data());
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
  const char* h = header_.data();
  const size_t nameLength = load16(h + 26), extraLength = load16(h + 28);
  if (!need(kLocalHeaderLength + nameLength + extraLength)) return base::Ok();
  h = header_.data();

  LocalEntry entry;
  entry.localHeaderOffset = headerOffset_;
  entry.flags = load16(h + 6);
  entry.method = load16(h + 8);
  entry.crc32 = load32(h + 14);
  entry.compressedSize = load32(h + 18);
  entry.uncompressedSize = load32(h + 22);
  entry.name.assign(h + kLocalHeaderLength, nameLength);
  // ZIP64: the maxed-out sizes are in the extra field, uncompressed first.
  const bool bigUncompressed = entry.uncompressedSize == 0xffffffff;
  const bool bigCompressed = entry.compressedSize == 0xffffffff;
  if (bigUncompressed || bigCompressed) {
    std::string_view extra(h + kLocalHeaderLength + nameLength, extraLength);
    bool found = false;
    while (extra.size() >= 4 && !found) {
      const uint16_t tag = load16(extra.data());
      const size_t size =
          std::min<size_t>(load16(extra.data() + 2), extra.size() - 4);
      std::string_view field = extra.substr(4, size);
      extra.remove_prefix(4 + size);
      if (tag != kZip64ExtraId) continue;
      found = true;
      for (auto [big, value] :
           {std::pair{bigUncompressed, &entry.uncompressedSize},
            std::pair{bigCompressed, &entry.compressedSize}}) {
        if (!big) continue;
        if (field.size() < 8) {
          state_ = State::kRefused;
          return base::Ok();
        }
        *value = load64(field.data());
        field.remove_prefix(8);
      }
    }
    if (!found) {
      state_ = State::kRefused;
      return base::Ok();
    }
  }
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
  if ((entry_.flags & 0x41) != 0 || (entry_.method != 0 && entry_.method != 8))
    return base::Ok();
  auto wanted = sink_.Begin(entry_);
  if (!wanted) return fail(wanted.error());
  if (!*wanted) return base::Ok();
  if (entry_.method == 8) {
    if (!inflater_->Start()) return endEntry(base::Error("zip: out of memory"));
    inflater_->ended = false;
  }
  checking_ = true;
  // A deflate stream has at least its final block.
  if (remaining_ == 0) {
    return endEntry(entry_.method == 8 ? base::Error("unexpected EOF")
                                       : base::Ok());
  }
  return base::Ok();
}

// The entry's compressed bytes: inflated and checked while it is taken,
// else passed over.
base::Status StreamReader::data(std::string_view& bytes) {
  // At most 1 MiB at a time: zlib counts its input in 32 bits.
  const size_t n = static_cast<size_t>(
      std::min<uint64_t>({bytes.size(), remaining_, uint64_t{1} << 20}));
  std::string_view piece = bytes.substr(0, n);
  bytes.remove_prefix(n);
  remaining_ -= n;
  if (checking_) {
    auto give = [&](const char* out, size_t size) -> base::Status {
      produced_ += size;
      if (produced_ > entry_.uncompressedSize)
        return endEntry(base::Error("zip: more data than declared"));
      crc_ = static_cast<uint32_t>(
          crc32_z(crc_, reinterpret_cast<const Bytef*>(out), size));
      if (base::Status st = sink_.Data(std::string_view(out, size)); !st)
        return fail(st.error());
      return base::Ok();
    };
    if (entry_.method == 0) {
      if (auto st = give(piece.data(), piece.size()); !st || !checking_)
        return st;
    } else {
      z_stream& z = inflater_->z;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = static_cast<uInt>(piece.size());
      for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(inflater_->out.get());
        z.avail_out = static_cast<uInt>(kOutSize);
        const uInt inBefore = z.avail_in;
        const int ret = inflate(&z, Z_NO_FLUSH);
        const size_t made = kOutSize - z.avail_out;
        if (made > 0) {
          if (auto st = give(inflater_->out.get(), made); !st || !checking_)
            return st;
        }
        if (ret == Z_STREAM_END) {
          inflater_->ended = true;
          break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR)
          return endEntry(base::Error("zip: corrupt deflate data"));
        // Room left over: zlib wants more input.
        if (z.avail_out != 0 || (made == 0 && z.avail_in == inBefore)) break;
      }
      // Bytes after the end of the deflate stream are not looked at.
      if (checking_ && inflater_->ended) {
        z.avail_in = 0;
        return endEntry(base::Ok());
      }
    }
  }
  if (remaining_ == 0 && checking_) {
    if (entry_.method == 8) return endEntry(base::Error("unexpected EOF"));
    return endEntry(base::Ok());
  }
  return base::Ok();
}

// The entry's checks at its end; then its remaining bytes are passed over.
base::Status StreamReader::endEntry(base::Status checked) {
  checking_ = false;
  if (checked && produced_ != entry_.uncompressedSize)
    checked = base::Error("unexpected EOF");
  if (checked && crc_ != entry_.crc32)
    checked = base::Error("zip: checksum error");
  if (base::Status st = sink_.End(checked); !st) return fail(st.error());
  return base::Ok();
}

}  // namespace zip
