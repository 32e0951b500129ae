#include "zip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fs.h"

namespace zip {
namespace {

constexpr uint16_t kDosDate = (1 << 5) | 1;  // 1980-01-01
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kUtf8Names = 0x0800;
constexpr uint16_t kUnix = 3;
constexpr uint32_t kFileAttributes = 0100644u << 16;
constexpr uint32_t kFolderAttributes = (040755u << 16) | 0x10;
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;
// One below Info-ZIP's default 6: half the time on text for about 1% more
// of its compressed size.
constexpr int kLevel = 5;
// The most a sample may keep of its size, in percent, for its file to be
// deflated; judged at zlib's fastest level, which on data that does not
// compress costs a fraction of level 6.
constexpr size_t kSampleShare = 98;
constexpr int kSampleLevel = 1;
// Files being packed beyond the one to write next hold at most this much
// memory, so a pack of large files does not need it all at once.
constexpr uint64_t kMemoryBudget = 256ull << 20;
constexpr size_t kOutputBuffer = 1 << 20;
constexpr size_t kStreamBuffer = 1 << 20;

// One entry's data, ready to write.
struct Packed {
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t size = 0;    // uncompressed
  std::string data;     // as stored in the archive
  bool copied = false;  // stored, and copied from the file as it is written
};

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

uint32_t crcOf(std::string_view data) {
  uLong crc = crc32(0, nullptr, 0);
  // zlib takes at most 4 GiB at once.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

// Raw deflate of data; nullopt when the result is not smaller.
std::optional<std::string> deflateSmaller(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::nullopt;
  }
  std::string out(data.size(), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  int rc = Z_OK;
  size_t inLeft = data.size(), outLeft = out.size();
  // Fed in pieces zlib's counters can hold; output that reaches the input's
  // size stops it: storing is then the better choice.
  while (rc == Z_OK) {
    uInt inChunk = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
    uInt outChunk = static_cast<uInt>(std::min<size_t>(outLeft, 1u << 30));
    z.avail_in = inChunk;
    z.avail_out = outChunk;
    rc = deflate(&z, inChunk == inLeft ? Z_FINISH : Z_NO_FLUSH);
    inLeft -= inChunk - z.avail_in;
    outLeft -= outChunk - z.avail_out;
    if (rc == Z_OK && outLeft == 0) break;
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

// Up to size bytes, fewer only at the end of the file.
base::Result<size_t> readFull(platform::fs::File& file, char* buffer,
                              size_t size) {
  size_t got = 0;
  while (got < size) {
    auto n = file.Read(buffer + got, size - got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// The CRC-32 and length of what is left of a file, read through one buffer
// per thread.
base::Status crcOfRest(platform::fs::File& file, Packed& p) {
  thread_local std::string buffer(kStreamBuffer, '\0');
  for (;;) {
    auto n = file.Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) return base::Ok();
    p.crc = static_cast<uint32_t>(
        crc32(p.crc, reinterpret_cast<const Bytef*>(buffer.data()),
              static_cast<uInt>(*n)));
    p.size += *n;
  }
}

base::Result<Packed> pack(const NewEntry& entry) {
  Packed p;
  if (entry.name.ends_with('/')) return p;
  auto file = platform::fs::OpenRead(entry.path);
  if (!file) return file.error();
  std::string head(kSampleBytes + 1, '\0');
  auto n = readFull(*file, head.data(), head.size());
  if (!n) return n.error();
  head.resize(*n);
  p.size = head.size();
  p.crc = crcOf(head);
  if (head.size() > kSampleBytes) {
    // A large file is judged from its beginning: unless deflate saves a
    // clear share there, it is stored, and copied from the file when it is
    // written, so that it is never held in memory. Jars and zips, which
    // deflate shrinks by about 1%, cost no full deflate, and what storing
    // them adds to the archive stays below that share.
    auto sample = deflateSmaller(std::string_view(head).substr(0, kSampleBytes),
                                 kSampleLevel);
    if (!sample || sample->size() > kSampleBytes / 100 * kSampleShare) {
      p.copied = true;
      if (auto st = crcOfRest(*file, p); !st) return st.error();
      return p;
    }
    auto content = platform::fs::ReadFile(entry.path);
    if (!content) return content.error();
    head = std::move(*content);
    p.size = head.size();
    p.crc = crcOf(head);
  }
  if (auto deflated = deflateSmaller(head, kLevel)) {
    p.method = 8;
    p.data = std::move(*deflated);
  } else {
    p.data = std::move(head);
  }
  return p;
}

// Writes to the archive file through one buffer, passing every byte on.
class Output {
 public:
  Output(platform::fs::File file, const WriteOptions& options)
      : file_(std::move(file)), options_(options) {
    buffer_.reserve(kOutputBuffer);
  }
  base::Status Add(std::string_view bytes) {
    if (options_.onOutput) options_.onOutput(bytes);
    written_ += bytes.size();
    if (buffer_.size() + bytes.size() > kOutputBuffer) {
      if (auto st = Flush(); !st) return st;
      if (bytes.size() >= kOutputBuffer) return file_.WriteAll(bytes);
    }
    buffer_.append(bytes);
    return base::Ok();
  }
  base::Status Flush() {
    base::Status st = file_.WriteAll(buffer_);
    buffer_.clear();
    return st;
  }
  uint64_t written() const { return written_; }

 private:
  platform::fs::File file_;
  const WriteOptions& options_;
  std::string buffer_;
  uint64_t written_ = 0;
};

struct CentralRecord {
  std::string name;
  bool folder;
  Packed meta;  // data left empty
  uint64_t compressedSize;
  uint64_t offset;
};

std::string localHeader(const std::string& name, const Packed& p,
                        uint64_t compressedSize) {
  const bool zip64 = p.size >= kMax32 || compressedSize >= kMax32;
  std::string h;
  put32(h, 0x04034b50);
  put16(h, zip64 ? 45 : 20);
  put16(h, kUtf8Names);
  put16(h, p.method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, p.crc);
  put32(h, zip64 ? kMax32 : static_cast<uint32_t>(compressedSize));
  put32(h, zip64 ? kMax32 : static_cast<uint32_t>(p.size));
  put16(h, static_cast<uint32_t>(name.size()));
  put16(h, zip64 ? 20 : 0);
  h += name;
  if (zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, p.size);
    put64(h, compressedSize);
  }
  return h;
}

std::string centralHeader(const CentralRecord& r) {
  std::string extra;
  if (r.meta.size >= kMax32) put64(extra, r.meta.size);
  if (r.compressedSize >= kMax32) put64(extra, r.compressedSize);
  if (r.offset >= kMax32) put64(extra, r.offset);
  const bool zip64 = !extra.empty();
  std::string h;
  put32(h, 0x02014b50);
  put16(h, (kUnix << 8) | (zip64 ? 45 : 20));
  put16(h, zip64 ? 45 : 20);
  put16(h, kUtf8Names);
  put16(h, r.meta.method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, r.meta.crc);
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(r.compressedSize, kMax32)));
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(r.meta.size, kMax32)));
  put16(h, static_cast<uint32_t>(r.name.size()));
  put16(h, zip64 ? static_cast<uint32_t>(extra.size() + 4) : 0);
  put16(h, 0);  // comment
  put16(h, 0);  // disk
  put16(h, 0);  // internal attributes
  put32(h, r.folder ? kFolderAttributes : kFileAttributes);
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(r.offset, kMax32)));
  h += r.name;
  if (zip64) {
    put16(h, 0x0001);
    put16(h, static_cast<uint32_t>(extra.size()));
    h += extra;
  }
  return h;
}

std::string endRecords(uint64_t count, uint64_t cdOffset, uint64_t cdSize) {
  std::string h;
  const bool zip64 = count >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32;
  if (zip64) {
    const uint64_t zip64End = cdOffset + cdSize;
    put32(h, 0x06064b50);
    put64(h, 44);
    put16(h, (kUnix << 8) | 45);
    put16(h, 45);
    put32(h, 0);
    put32(h, 0);
    put64(h, count);
    put64(h, count);
    put64(h, cdSize);
    put64(h, cdOffset);
    put32(h, 0x07064b50);
    put32(h, 0);
    put64(h, zip64End);
    put32(h, 1);
  }
  put32(h, 0x06054b50);
  put16(h, 0);
  put16(h, 0);
  put16(h, static_cast<uint32_t>(std::min<uint64_t>(count, kMax16)));
  put16(h, static_cast<uint32_t>(std::min<uint64_t>(count, kMax16)));
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(cdSize, kMax32)));
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(cdOffset, kMax32)));
  put16(h, 0);
  return h;
}

// Hands out entries to the packing threads and their results to the
// writer, in order, holding at most kMemoryBudget of results ahead.
class Pipeline {
 public:
  explicit Pipeline(const std::vector<NewEntry>& entries)
      : entries_(entries), results_(entries.size()) {}

  void Work() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] {
        return stopped_ || next_ >= entries_.size() || next_ == written_ ||
               held_ < kMemoryBudget;
      });
      if (stopped_ || next_ >= entries_.size()) return;
      const size_t i = next_++;
      lock.unlock();
      auto packed = pack(entries_[i]);
      lock.lock();
      if (packed) held_ += packed->data.size();
      results_[i].emplace(std::move(packed));
      ready_.notify_all();
    }
  }

  // The next entry's data, waiting until it is packed.
  base::Result<Packed> Take(size_t i) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return results_[i].has_value(); });
    base::Result<Packed> r = std::move(*results_[i]);
    results_[i].reset();
    return r;
  }
  void Written(size_t i, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    written_ = i + 1;
    ready_.notify_all();
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
  }

 private:
  const std::vector<NewEntry>& entries_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::optional<base::Result<Packed>>> results_;
  size_t next_ = 0;
  size_t written_ = 0;
  uint64_t held_ = 0;
  bool stopped_ = false;
};

// Copies a stored file into the archive. Its bytes must be the ones packed:
// a file that changed in between fails the archive rather than giving an
// entry whose CRC-32 does not fit.
base::Status copyFile(Output& out, const NewEntry& entry, const Packed& p) {
  auto file = platform::fs::OpenRead(entry.path);
  if (!file) return file.error();
  thread_local std::string buffer(kStreamBuffer, '\0');
  Packed again;
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    again.size += chunk.size();
    if (again.size > p.size) break;
    again.crc = static_cast<uint32_t>(
        crc32(again.crc, reinterpret_cast<const Bytef*>(chunk.data()),
              static_cast<uInt>(chunk.size())));
    if (auto st = out.Add(chunk); !st) return st;
  }
  if (again.size != p.size || again.crc != p.crc) {
    return base::Error("zip: " + entry.path + " changed while it was packed");
  }
  return base::Ok();
}

base::Result<WriteSummary> writeAll(Output& out, Pipeline& pipeline,
                                    const std::vector<NewEntry>& entries,
                                    const WriteOptions& options) {
  WriteSummary summary;
  std::vector<CentralRecord> central;
  central.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto packed = pipeline.Take(i);
    if (!packed) return packed.error();
    const uint64_t held = packed->data.size();
    const uint64_t stored = packed->copied ? packed->size : held;
    CentralRecord r{entries[i].name,
                    entries[i].name.ends_with('/'),
                    {},
                    stored,
                    out.written()};
    if (auto st = out.Add(localHeader(r.name, *packed, stored)); !st)
      return st.error();
    base::Status data = packed->copied ? copyFile(out, entries[i], *packed)
                                       : out.Add(packed->data);
    if (!data) return data.error();
    r.meta.method = packed->method;
    r.meta.crc = packed->crc;
    r.meta.size = packed->size;
    summary.contentBytes += packed->size;
    if (options.onEntry) options.onEntry(packed->size);
    packed->data = std::string();
    pipeline.Written(i, held);
    central.push_back(std::move(r));
  }
  const uint64_t cdOffset = out.written();
  for (const CentralRecord& r : central) {
    if (auto st = out.Add(centralHeader(r)); !st) return st.error();
  }
  const uint64_t cdSize = out.written() - cdOffset;
  if (auto st = out.Add(endRecords(central.size(), cdOffset, cdSize)); !st)
    return st.error();
  if (auto st = out.Flush(); !st) return st.error();
  summary.entries = central.size();
  summary.archiveBytes = out.written();
  return summary;
}

}  // namespace

base::Result<WriteSummary> WriteArchive(const std::string& outPath,
                                        const std::vector<NewEntry>& entries,
                                        const WriteOptions& options) {
  auto file = platform::fs::CreateTruncate(outPath, 0666);
  if (!file) return file.error();
  Output out(std::move(*file), options);
  Pipeline pipeline(entries);
  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&pipeline] { pipeline.Work(); });
  }
  auto summary = writeAll(out, pipeline, entries, options);
  pipeline.Stop();
  for (std::thread& w : workers) w.join();
  return summary;
}

}  // namespace zip
