#include "zip/entry_stream.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/text.h"
#include "crypto/sha256.h"
#include "zip/internal/format.h"
#include "zip/internal/inflater.h"

namespace zip {

using namespace format;  // the local header, its lengths and error texts

namespace {

constexpr size_t kInflateBuffer = 32 * 1024;

}  // namespace

struct EntryStream::State {
  enum class Phase { kHeader, kData, kAfter };

  State(const Entry& e, Sink s) : entry(e), sink(std::move(s)) {}

  const Entry& entry;
  Sink sink;
  Phase phase = Phase::kHeader;
  std::string header;
  size_t headerLength = kLocalHeaderLength;  // known in full once read
  uint64_t remaining = 0;                    // compressed bytes still to come
  bool folder = false;
  std::optional<Inflater> inflater;  // made for a deflated entry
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
    auto local = ParseLocalHeader(header.data());
    if (!local) return fail(FormatError());
    if (std::string_view(header).substr(kLocalHeaderLength,
                                        local->nameLength) != entry.name) {
      return fail(FormatError());
    }
    folder = entry.name.ends_with('/');
    if (!folder && entry.isEncrypted()) return fail(FormatError(kEncrypted));
    if (!folder && entry.method != kStored && entry.method != kDeflated)
      return fail(FormatError(kUnsupportedMethod));
    if (!folder && entry.method == kDeflated) {
      if (!inflater.emplace().Reset())
        return fail(base::Error("zip: cannot start inflating"));
      inflating = true;
    }
    remaining = folder ? 0 : entry.compressedSize;
    phase = remaining == 0 && !inflating ? Phase::kAfter : Phase::kData;
    return base::Ok();
  }

  base::Status emit(std::string_view content) {
    produced += content.size();
    if (produced > entry.uncompressedSize) return fail(FormatError());
    crc = Crc32(crc, content.data(), content.size());
    sha.Update(content);
    if (base::Status st = sink(content); !st) return fail(st.error());
    return base::Ok();
  }

  base::Status inflateSome(std::string_view data) {
    inflater->SetInput(reinterpret_cast<const uint8_t*>(data.data()),
                       data.size());
    // Until the inflater leaves room in out: then it took all the input and
    // gave all it could of it (an inflater may hold input it read ahead).
    while (!streamEnded) {
      const Inflater::Step step = inflater->Inflate(out.data(), out.size());
      const size_t n = step.produced;
      if (step.status == Inflater::Status::kNoMemory)
        return fail(base::Error("zip: out of memory"));
      if (step.status == Inflater::Status::kCorrupt) {
        return fail(
            FormatError("flate: corrupt input before offset " +
                        std::to_string(entry.compressedSize - remaining -
                                       inflater->inputLeft())));
      }
      if (n > 0) {
        if (base::Status st = emit(
                std::string_view(reinterpret_cast<const char*>(out.data()), n));
            !st)
          return st;
      }
      if (step.status == Inflater::Status::kEnd) streamEnded = true;
      if (n < out.size()) break;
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
          s.headerLength +=
              size_t{Load16(&s.header[26])} + Load16(&s.header[28]);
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
    return s.fail(TruncatedError());
  }
  if (s.folder) return base::Ok();
  if (s.crc != s.entry.crc32) return s.fail(FormatError(kChecksum));
  if (!s.entry.sha256.empty() && s.sha.HexDigest() != s.entry.sha256) {
    return s.fail(FormatError("zip: SHA-256 mismatch for " +
                              base::text::Quote(s.entry.name)));
  }
  return base::Ok();
}

}  // namespace zip
