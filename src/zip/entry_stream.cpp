#include "zip/entry_stream.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string>

#include "base/text.h"
#include "crypto/sha256.h"

namespace zip {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr size_t kLocalHeaderLength = 30;
constexpr size_t kInflateBuffer = 32 * 1024;

base::Error formatError(std::string text = "zip: not a valid zip file") {
  return base::Error(base::ErrorKind::kFormat, std::move(text));
}
base::Error truncatedError() {
  return base::Error(base::ErrorKind::kTruncated, "unexpected EOF");
}

uint16_t load16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t load32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(load16(b, at)) |
         static_cast<uint32_t>(load16(b, at + 2)) << 16;
}

}  // namespace

struct EntryStream::State {
  enum class Phase { kHeader, kData, kAfter };

  State(const Entry& e, Sink s) : entry(e), sink(std::move(s)) {}
  ~State() {
    if (inflating) inflateEnd(&z);
  }

  const Entry& entry;
  Sink sink;
  Phase phase = Phase::kHeader;
  std::string header;
  size_t headerLength = kLocalHeaderLength;  // known in full once read
  uint64_t remaining = 0;                    // compressed bytes still to come
  bool folder = false;
  z_stream z{};
  bool inflating = false;
  bool streamEnded = false;  // the deflate stream's last block was read
  std::array<unsigned char, kInflateBuffer> out{};
  uint64_t produced = 0;
  uint32_t crc = 0;
  crypto::Sha256 sha;
  std::optional<base::Error> error;  // sticky

  base::Status fail(base::Error e) {
    error = std::move(e);
    return *error;
  }

  // Checks the complete local header and gets ready for the data.
  base::Status startData() {
    if (load32(header, 0) != kLocalHeaderSignature) return fail(formatError());
    if (std::string_view(header).substr(kLocalHeaderLength,
                                        load16(header, 26)) != entry.name) {
      return fail(formatError());
    }
    folder = entry.name.ends_with('/');
    if (!folder && entry.isEncrypted())
      return fail(formatError("zip: encrypted entries are not supported"));
    if (!folder && entry.method != 0 && entry.method != 8)
      return fail(formatError("zip: unsupported compression algorithm"));
    if (!folder && entry.method == 8) {
      if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return fail(base::Error("zip: cannot start inflating"));
      inflating = true;
    }
    remaining = folder ? 0 : entry.compressedSize;
    phase = remaining == 0 && !inflating ? Phase::kAfter : Phase::kData;
    return base::Ok();
  }

  base::Status emit(std::string_view content) {
    produced += content.size();
    if (produced > entry.uncompressedSize) return fail(formatError());
    crc = static_cast<uint32_t>(crc32_z(
        crc, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    sha.Update(content);
    if (base::Status st = sink(content); !st) return fail(st.error());
    return base::Ok();
  }

  base::Status inflateSome(std::string_view data) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    while (z.avail_in > 0 && !streamEnded) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t n = out.size() - z.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return fail(rc == Z_MEM_ERROR
                        ? base::Error("zip: out of memory")
                        : formatError("flate: corrupt input before offset " +
                                      std::to_string(entry.compressedSize -
                                                     remaining - z.avail_in)));
      }
      if (n > 0) {
        if (base::Status st = emit(
                std::string_view(reinterpret_cast<const char*>(out.data()), n));
            !st)
          return st;
      }
      if (rc == Z_STREAM_END) streamEnded = true;
      if (rc == Z_BUF_ERROR && n == 0) break;  // no progress possible
    }
    return base::Ok();
  }
};

EntryStream::EntryStream(const Entry& entry, Sink sink)
    : state_(std::make_unique<State>(entry, std::move(sink))) {}
EntryStream::~EntryStream() = default;
EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;

uint64_t EntryStream::produced() const { return state_->produced; }

base::Status EntryStream::Add(std::string_view bytes) {
  State& s = *state_;
  if (s.error) return *s.error;
  while (!bytes.empty()) {
    switch (s.phase) {
      case State::Phase::kHeader: {
        const size_t take =
            std::min(bytes.size(), s.headerLength - s.header.size());
        s.header.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (s.header.size() < s.headerLength) break;
        if (s.headerLength == kLocalHeaderLength) {
          // The name and extra field lengths are known now.
          s.headerLength += size_t{load16(s.header, 26)} + load16(s.header, 28);
          if (s.header.size() < s.headerLength) break;
        }
        if (base::Status st = s.startData(); !st) return st;
        break;
      }
      case State::Phase::kData: {
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(bytes.size(), s.remaining));
        const std::string_view data = bytes.substr(0, take);
        s.remaining -= take;
        bytes.remove_prefix(take);
        base::Status st = s.inflating ? s.inflateSome(data) : s.emit(data);
        if (!st) return st;
        if (s.remaining == 0) s.phase = State::Phase::kAfter;
        break;
      }
      case State::Phase::kAfter:
        return base::Ok();
    }
  }
  return base::Ok();
}

base::Status EntryStream::Finish() {
  State& s = *state_;
  if (s.error) return *s.error;
  if (s.phase == State::Phase::kHeader || s.remaining > 0 ||
      (s.inflating && !s.streamEnded) ||
      s.produced != s.entry.uncompressedSize) {
    return s.fail(truncatedError());
  }
  if (s.folder) return base::Ok();
  if (s.crc != s.entry.crc32) return s.fail(formatError("zip: checksum error"));
  if (!s.entry.sha256.empty() && s.sha.HexDigest() != s.entry.sha256) {
    return s.fail(formatError("zip: SHA-256 mismatch for " +
                              base::text::Quote(s.entry.name)));
  }
  return base::Ok();
}

}  // namespace zip
