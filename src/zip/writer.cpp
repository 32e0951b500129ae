#include "zip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "crypto/sha256.h"
#include "platform/fs.h"
#include "zip/internal/format.h"
#include "zip/internal/inflater.h"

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
// Packed entries waiting to be written and files being deflated in memory
// share this budget (the entry to write next may pass it, so that one large
// file never waits for itself).
constexpr uint64_t kMemoryBudget = 96ull << 20;
constexpr size_t kOutputBuffer = 1 << 20;
constexpr size_t kStreamBuffer = 1 << 20;
// More threads than this add memory (a stream buffer and a deflater each)
// and nothing else: packing is bound by the disk well before.
constexpr unsigned kMaxThreads = 16;

// A temporary file removed when its owner goes.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&& o) noexcept {
    if (this != &o) {
      Remove();
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Remove(); }
  void Remove() {
    if (!path_.empty()) (void)platform::fs::Remove(path_);
    path_.clear();
  }
  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::string path_;
};

// One entry's data, ready to write.
struct Packed {
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t size = 0;        // uncompressed
  uint64_t compressed = 0;  // as stored in the archive
  std::string data;         // the stored bytes, when held in memory
  bool copied = false;      // stored, copied from the file as it is written
  TempFile spill;           // the deflated bytes, when too large to hold
  std::string sha256;       // the 32 bytes of the content's digest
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

uint32_t crcAdd(uint32_t crc, std::string_view data) {
  return format::Crc32(crc, data.data(), data.size());
}

// The 32 bytes of a finished digest; empty when the hash failed.
std::string digestBytes(crypto::Sha256& sha) {
  const std::string hex = sha.HexDigest();
  std::string bytes;
  if (!crypto::IsSha256Hex(hex)) return bytes;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < hex.size(); i += 2)
    bytes += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  return bytes;
}

// Raw deflate of data; nullopt when the result is not smaller. The result
// holds no more memory than its length.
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
  out.shrink_to_fit();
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

std::string& streamBuffer() {
  thread_local std::string buffer(kStreamBuffer, '\0');
  return buffer;
}

// Adds what is left of a file to the entry's CRC-32, length and digest.
base::Status hashRest(platform::fs::File& file, Packed& p,
                      crypto::Sha256& sha) {
  std::string& buffer = streamBuffer();
  for (;;) {
    auto n = file.Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) return base::Ok();
    std::string_view chunk(buffer.data(), *n);
    p.crc = crcAdd(p.crc, chunk);
    sha.Update(chunk);
    p.size += *n;
  }
}

// Deflates a file as a stream (head already read and hashed, the rest read
// here) into the spill file at spillPath. Once the output reaches the
// file's size the entry is stored instead (copied), and the rest is only
// hashed.
base::Status deflateToSpill(platform::fs::File& file, std::string_view head,
                            uint64_t fileSize, const std::string& spillPath,
                            Packed& p, crypto::Sha256& sha) {
  auto out = platform::fs::CreateTruncate(spillPath, 0600);
  if (!out) return out.error();
  p.spill = TempFile(spillPath);
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Error("zip: cannot start deflating");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> deflater(&z, deflateEnd);
  std::string& in = streamBuffer();
  std::string deflated(kStreamBuffer, '\0');
  uint64_t written = 0;
  std::string_view chunk = head;
  bool last = false;
  for (;;) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(deflated.data());
      z.avail_out = static_cast<uInt>(deflated.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return base::Error("zip: deflate failed");
      const size_t n = deflated.size() - z.avail_out;
      written += n;
      if (written >= std::max(fileSize, p.size)) {
        // Not smaller: stored, and copied from the file when written.
        deflater.reset();
        out->Close();
        p.spill.Remove();
        p.copied = true;
        return last ? base::Ok() : hashRest(file, p, sha);
      }
      if (auto st = out->WriteAll(deflated.data(), n); !st) return st;
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    if (last) break;
    auto n = readFull(file, in.data(), in.size());
    if (!n) return n.error();
    chunk = std::string_view(in.data(), *n);
    p.crc = crcAdd(p.crc, chunk);
    sha.Update(chunk);
    p.size += *n;
    last = *n < in.size();
  }
  if (written >= p.size) {
    out->Close();
    p.spill.Remove();
    p.copied = true;
    return base::Ok();
  }
  p.method = format::kDeflated;
  p.compressed = written;
  return base::Ok();
}

// Packs one entry. reserve(bytes) takes memory from the shared budget
// before a whole file is read into memory; false when the archive failed
// meanwhile.
base::Result<Packed> pack(const NewEntry& entry, const std::string& spillPath,
                          const std::function<bool(uint64_t)>& reserve) {
  Packed p;
  if (entry.name.ends_with('/')) return p;
  auto file = platform::fs::OpenRead(entry.path);
  if (!file) return file.error();
  auto fileSize = file->Size();
  if (!fileSize) return fileSize.error();
  crypto::Sha256 sha;
  std::string head(kSampleBytes + 1, '\0');
  auto n = readFull(*file, head.data(), head.size());
  if (!n) return n.error();
  head.resize(*n);
  p.size = head.size();
  p.crc = crcAdd(0, head);
  sha.Update(head);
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
      if (auto st = hashRest(*file, p, sha); !st) return st.error();
    } else if (*fileSize > kInMemoryBytes) {
      if (auto st = deflateToSpill(*file, head, *fileSize, spillPath, p, sha);
          !st)
        return st.error();
    } else {
      if (*fileSize < p.size) {
        return base::Error("zip: " + entry.path +
                           " changed while it was packed");
      }
      // The content and its deflated form, at most as long, are held.
      if (!reserve(2 * *fileSize)) return base::Error("zip: stopped");
      head.resize(static_cast<size_t>(*fileSize) + 1);
      auto rest = readFull(*file, head.data() + p.size, head.size() - p.size);
      if (!rest) return rest.error();
      head.resize(p.size + *rest);
      std::string_view added = std::string_view(head).substr(p.size);
      p.crc = crcAdd(p.crc, added);
      sha.Update(added);
      p.size = head.size();
      if (p.size > *fileSize) {
        return base::Error("zip: " + entry.path +
                           " changed while it was packed");
      }
    }
  }
  if (!p.copied && p.spill.empty()) {
    if (auto deflated = deflateSmaller(head, kLevel)) {
      p.method = format::kDeflated;
      p.data = std::move(*deflated);
    } else {
      p.data = std::move(head);
      p.data.shrink_to_fit();
    }
    p.compressed = p.data.size();
  }
  if (p.copied) p.compressed = p.size;
  p.sha256 = digestBytes(sha);
  if (p.sha256.empty()) return base::Error("zip: cannot hash " + entry.path);
  return p;
}

// Writes to the archive file through one buffer, passing every byte on.
class Output {
 public:
  Output(platform::fs::File& file, const WriteOptions& options)
      : file_(file), options_(options) {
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
  platform::fs::File& file_;
  const WriteOptions& options_;
  std::string buffer_;
  uint64_t written_ = 0;
};

// What the central directory needs of an entry.
struct CentralRecord {
  std::string name;
  bool folder;
  uint16_t method;
  uint32_t crc;
  uint64_t size;
  uint64_t compressedSize;
  uint64_t offset;
  std::string sha256;  // 32 bytes; empty for a folder
};

std::string localHeader(const std::string& name, const Packed& p) {
  const bool zip64 = p.size >= kMax32 || p.compressed >= kMax32;
  std::string h;
  put32(h, format::kLocalHeaderSignature);
  put16(h, zip64 ? 45 : 20);
  put16(h, kUtf8Names);
  put16(h, p.method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, p.crc);
  put32(h, zip64 ? kMax32 : static_cast<uint32_t>(p.compressed));
  put32(h, zip64 ? kMax32 : static_cast<uint32_t>(p.size));
  put16(h, static_cast<uint32_t>(name.size()));
  put16(h, zip64 ? 20 : 0);
  h += name;
  if (zip64) {
    put16(h, format::kZip64ExtraId);
    put16(h, 16);
    put64(h, p.size);
    put64(h, p.compressed);
  }
  return h;
}

std::string centralHeader(const CentralRecord& r) {
  std::string zip64Field;
  if (r.size >= kMax32) put64(zip64Field, r.size);
  if (r.compressedSize >= kMax32) put64(zip64Field, r.compressedSize);
  if (r.offset >= kMax32) put64(zip64Field, r.offset);
  const bool zip64 = !zip64Field.empty();
  std::string extra;
  if (zip64) {
    put16(extra, format::kZip64ExtraId);
    put16(extra, static_cast<uint32_t>(zip64Field.size()));
    extra += zip64Field;
  }
  if (!r.sha256.empty()) {
    put16(extra, kSha256ExtraId);
    put16(extra, static_cast<uint32_t>(r.sha256.size()));
    extra += r.sha256;
  }
  std::string h;
  put32(h, format::kDirectoryHeaderSignature);
  put16(h, (kUnix << 8) | (zip64 ? 45 : 20));
  put16(h, zip64 ? 45 : 20);
  put16(h, kUtf8Names);
  put16(h, r.method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, r.crc);
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(r.compressedSize, kMax32)));
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(r.size, kMax32)));
  put16(h, static_cast<uint32_t>(r.name.size()));
  put16(h, static_cast<uint32_t>(extra.size()));
  put16(h, 0);  // comment
  put16(h, 0);  // disk
  put16(h, 0);  // internal attributes
  put32(h, r.folder ? kFolderAttributes : kFileAttributes);
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(r.offset, kMax32)));
  h += r.name;
  h += extra;
  return h;
}

std::string endRecords(uint64_t count, uint64_t cdOffset, uint64_t cdSize) {
  std::string h;
  const bool zip64 = count >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32;
  if (zip64) {
    const uint64_t zip64End = cdOffset + cdSize;
    put32(h, format::kDirectory64EndSignature);
    put64(h, 44);
    put16(h, (kUnix << 8) | 45);
    put16(h, 45);
    put32(h, 0);
    put32(h, 0);
    put64(h, count);
    put64(h, count);
    put64(h, cdSize);
    put64(h, cdOffset);
    put32(h, format::kDirectory64LocatorSignature);
    put32(h, 0);
    put64(h, zip64End);
    put32(h, 1);
  }
  put32(h, format::kDirectoryEndSignature);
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
// writer, in order, holding at most kMemoryBudget of results ahead and of
// files being deflated in memory.
class Pipeline {
 public:
  Pipeline(const std::vector<NewEntry>& entries, std::string outPath)
      : entries_(entries),
        outPath_(std::move(outPath)),
        results_(entries.size()) {}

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
      const std::string spill = outPath_ + "." + std::to_string(i) + ".part";
      uint64_t reserved = 0;
      auto packed = pack(entries_[i], spill, [&](uint64_t bytes) {
        if (!reserve(i, bytes)) return false;
        reserved += bytes;
        return true;
      });
      lock.lock();
      held_ -= reserved;
      if (packed) held_ += packed->data.capacity();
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
  // Waits until bytes fit the budget; the entry written next never waits.
  bool reserve(size_t i, uint64_t bytes) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] {
      return stopped_ || i == written_ || held_ + bytes <= kMemoryBudget;
    });
    if (stopped_) return false;
    held_ += bytes;
    return true;
  }

  const std::vector<NewEntry>& entries_;
  const std::string outPath_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::optional<base::Result<Packed>>> results_;
  size_t next_ = 0;
  size_t written_ = 0;
  uint64_t held_ = 0;
  bool stopped_ = false;
};

// Writes an entry's data. A stored file's bytes must be the ones packed: a
// file that changed in between fails the archive rather than giving an
// entry whose CRC-32 does not fit.
base::Status writeData(Output& out, const NewEntry& entry, Packed& p) {
  if (!p.copied && p.spill.empty()) return out.Add(p.data);
  auto file = platform::fs::OpenRead(p.copied ? entry.path : p.spill.path());
  if (!file) return file.error();
  std::string& buffer = streamBuffer();
  uint32_t crc = 0;
  uint64_t copied = 0;
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    copied += chunk.size();
    if (copied > p.compressed) break;
    if (p.copied) crc = crcAdd(crc, chunk);
    if (auto st = out.Add(chunk); !st) return st;
  }
  if (copied != p.compressed || (p.copied && crc != p.crc)) {
    return base::Error("zip: " + entry.path + " changed while it was packed");
  }
  file->Close();
  p.spill.Remove();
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
    const uint64_t held = packed->data.capacity();
    CentralRecord r{entries[i].name, entries[i].name.ends_with('/'),
                    packed->method,  packed->crc,
                    packed->size,    packed->compressed,
                    out.written(),   std::move(packed->sha256)};
    if (auto st = out.Add(localHeader(r.name, *packed)); !st) return st.error();
    if (auto st = writeData(out, entries[i], *packed); !st) return st.error();
    summary.contentBytes += packed->size;
    if (options.onEntry) options.onEntry(packed->size);
    packed->data = std::string();
    pipeline.Written(i, held);
    central.push_back(std::move(r));
  }
  const uint64_t cdOffset = out.written();
  crypto::Sha256 directorySha;
  for (const CentralRecord& r : central) {
    const std::string header = centralHeader(r);
    directorySha.Update(header);
    if (auto st = out.Add(header); !st) return st.error();
  }
  const uint64_t cdSize = out.written() - cdOffset;
  if (auto st = out.Add(endRecords(central.size(), cdOffset, cdSize)); !st)
    return st.error();
  if (auto st = out.Flush(); !st) return st.error();
  summary.entries = central.size();
  summary.archiveBytes = out.written();
  summary.directoryOffset = cdOffset;
  summary.directorySize = cdSize;
  summary.directorySha256 = directorySha.HexDigest();
  return summary;
}

}  // namespace

base::Result<WriteSummary> WriteArchive(const std::string& outPath,
                                        const std::vector<NewEntry>& entries,
                                        const WriteOptions& options) {
  auto file = platform::fs::CreateTruncate(outPath, 0666);
  if (!file) return file.error();
  return WriteArchive(*file, entries, options);
}

base::Result<WriteSummary> WriteArchive(platform::fs::File& file,
                                        const std::vector<NewEntry>& entries,
                                        const WriteOptions& options) {
  Output out(file, options);
  Pipeline pipeline(entries, file.path());
  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, kMaxThreads);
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
