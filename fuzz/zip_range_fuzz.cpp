// Fuzzes what an incremental update reads from the network: a central
// directory held in memory, and entries unpacked from the bytes of their
// ranges. The input's first 8 bytes are the directory's offset, the next 4
// the length of the directory that follows; the rest of the input stands
// for the archive the ranges are taken from. Every entry is fed its range
// (as far as the input holds it) in pieces whose sizes come from the input.
// A failure is fine; a crash, a hang or a read out of bounds is not, and
// neither is content beyond an entry's declared size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zip/entry_stream.h"
#include "zip/zip.h"

namespace {

uint64_t load(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const uint64_t directoryOffset = load(data, 8);
  const size_t directoryLength =
      static_cast<size_t>(std::min<uint64_t>(load(data + 8, 4), size - 12));
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view directory = input.substr(12, directoryLength);
  const std::string_view archive = input.substr(12 + directoryLength);

  auto parsed = zip::ParseDirectory(directory, directoryOffset);
  if (!parsed) return 0;
  if (parsed->ranges.size() != parsed->entries.size()) std::abort();
  for (size_t i = 0; i < parsed->entries.size() && i < 64; ++i) {
    const zip::Entry& entry = parsed->entries[i];
    const zip::ByteRange& range = parsed->ranges[i];
    if (range.end <= range.begin) std::abort();
    if (range.begin >= archive.size()) continue;
    std::string_view bytes = archive.substr(
        range.begin, std::min<uint64_t>(range.end - range.begin,
                                        archive.size() - range.begin));
    uint64_t produced = 0;
    zip::EntryStream stream(entry, [&](std::string_view content) {
      produced += content.size();
      if (produced > entry.uncompressedSize) std::abort();
      return base::Status();
    });
    size_t piece = 1 + (entry.crc32 % 4096);
    bool failed = false;
    while (!bytes.empty() && !failed) {
      failed = !stream.Add(bytes.substr(0, piece));
      bytes.remove_prefix(std::min(piece, bytes.size()));
    }
    if (!failed) (void)stream.Finish();
  }
  return 0;
}
