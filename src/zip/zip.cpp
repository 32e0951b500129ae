#include "zip/zip.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "platform/fs.h"
#include "zip/internal/format.h"
#include "zip/internal/inflater.h"

namespace zip {

using namespace format;  // the signatures, lengths, loads and error texts

namespace {

constexpr size_t kDataDescriptorLength = 16;  // with signature, 32-bit sizes
// The end record is searched for in this much of the file's tail: the record
// itself and the longest comment fit.
constexpr size_t kDirectoryEndSearch = 65 * 1024;
constexpr size_t kSha256Bytes = 32;
constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(INT64_MAX);
// Past any file: a position that reads as the end.
constexpr uint64_t kPastEnd = std::numeric_limits<uint64_t>::max();

// A bounds-checked little-endian cursor over a byte range.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  size_t left() const { return left_; }
  uint8_t u8() { return take(1) ? p_[-1] : 0; }
  uint16_t u16() { return take(2) ? Load16(p_ - 2) : 0; }
  uint32_t u32() { return take(4) ? Load32(p_ - 4) : 0; }
  uint64_t u64() { return take(8) ? Load64(p_ - 8) : 0; }
  Cursor sub(size_t n) {
    Cursor c(p_, std::min(n, left_));
    take(c.left_);
    return c;
  }

 private:
  bool take(size_t n) {
    if (n > left_) {
      p_ += left_;
      left_ = 0;
      return false;
    }
    p_ += n;
    left_ -= n;
    return true;
  }
  const uint8_t* p_;
  size_t left_;
};

uint64_t addClamped(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kPastEnd : sum;
}

bool isShortOrFormat(const base::Error& error) {
  return error.kind() == base::ErrorKind::kFormat ||
         error.kind() == base::ErrorKind::kTruncated;
}

}  // namespace

// The archive file with one read buffer, so that the headers and data of
// small entries come from few system calls, and the inflater reused by
// every entry.
struct Source {
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit Source(platform::fs::File f, uint64_t length)
      : file(std::move(f)), size(length), buffer(new uint8_t[kBufferSize]) {}

  // Up to want (at most kBufferSize) bytes at offset, fewer only at the end
  // of the file; valid until the next call.
  base::Result<std::pair<const uint8_t*, size_t>> Peek(uint64_t offset,
                                                       size_t want) {
    if (offset >= size) return std::pair<const uint8_t*, size_t>{nullptr, 0};
    want = static_cast<size_t>(std::min<uint64_t>(want, size - offset));
    if (offset < bufferOffset || offset - bufferOffset >= bufferLength ||
        bufferLength - (offset - bufferOffset) < want) {
      size_t keep = 0;
      if (offset >= bufferOffset && offset - bufferOffset < bufferLength) {
        keep = bufferLength - static_cast<size_t>(offset - bufferOffset);
        std::memmove(buffer.get(), buffer.get() + (offset - bufferOffset),
                     keep);
      }
      size_t toRead = static_cast<size_t>(
          std::min<uint64_t>(kBufferSize - keep, size - offset - keep));
      auto n = file.ReadAt(buffer.get() + keep, toRead, offset + keep);
      if (!n) return n.error();
      bufferOffset = offset;
      bufferLength = keep + *n;
      want = std::min(want, bufferLength);
    }
    return std::pair<const uint8_t*, size_t>{
        buffer.get() + (offset - bufferOffset), want};
  }

  // Up to want bytes at offset into out; large reads bypass the buffer.
  base::Result<size_t> Read(uint64_t offset, uint8_t* out, size_t want) {
    if (offset >= size) return size_t{0};
    want = static_cast<size_t>(std::min<uint64_t>(want, size - offset));
    const bool large = want >= kBufferSize / 2;
    if (offset >= bufferOffset && offset - bufferOffset < bufferLength) {
      size_t buffered =
          bufferLength - static_cast<size_t>(offset - bufferOffset);
      if (buffered >= want || large) {
        size_t n = std::min(buffered, want);
        std::memcpy(out, buffer.get() + (offset - bufferOffset), n);
        return n;
      }
    } else if (large) {
      return file.ReadAt(out, want, offset);
    }
    auto view = Peek(offset, std::min(want, kBufferSize));
    if (!view) return view.error();
    std::memcpy(out, view->first, view->second);
    return view->second;
  }

  platform::fs::File file;
  uint64_t size;
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t bufferOffset = 0;
  size_t bufferLength = 0;
  Inflater inflater;
  // zlib, for an entry the fast inflater fails: made when first needed.
  std::unique_ptr<Inflater> reference;
};

namespace {

struct DirectoryEnd {
  uint64_t records = 0;
  uint64_t directoryOffset = 0;  // where the first header is in the file
  int64_t baseOffset = 0;        // added to every local header offset
};

// The central directory held in memory, read as Source is.
struct MemorySource {
  base::Result<std::pair<const uint8_t*, size_t>> Peek(uint64_t offset,
                                                       size_t want) const {
    if (offset >= size) return std::pair<const uint8_t*, size_t>{nullptr, 0};
    want = static_cast<size_t>(std::min<uint64_t>(want, size - offset));
    return std::pair<const uint8_t*, size_t>{data + offset, want};
  }
  const uint8_t* data;
  uint64_t size;
};

std::string hexOf(Cursor bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  while (bytes.left() > 0) {
    const uint8_t b = bytes.u8();
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

// One central directory header at offset, which moves past it. Fails with
// kFormat for a wrong signature or ZIP64 field, kUnexpectedEof when cut
// short, or the file's read failure. Src is a Source or a MemorySource.
template <class Src>
base::Status readDirectoryHeader(Src& src, uint64_t& offset, Entry& entry) {
  // The order of the checks decides what a damaged archive reports: the
  // fixed part is read in full before its signature is looked at, so a
  // directory that stops early fails with kUnexpectedEof, not kFormat.
  auto fixed = src.Peek(offset, kDirectoryHeaderLength);
  if (!fixed) return fixed.error();
  if (fixed->second < kDirectoryHeaderLength) return TruncatedError();
  Cursor b(fixed->first, fixed->second);
  if (b.u32() != kDirectoryHeaderSignature) return FormatError();
  uint16_t madeBy = b.u16();
  entry.creatorSystem = static_cast<uint8_t>(madeBy >> 8);
  b.u16();  // version needed
  entry.flags = b.u16();
  entry.method = b.u16();
  b.u32();  // modification time and date
  entry.crc32 = b.u32();
  uint32_t compressed = b.u32();
  uint32_t uncompressed = b.u32();
  uint16_t nameLength = b.u16();
  uint16_t extraLength = b.u16();
  uint16_t commentLength = b.u16();
  b.u32();  // start disk, internal attributes
  entry.externalAttributes = b.u32();
  uint32_t headerOffset = b.u32();
  offset += kDirectoryHeaderLength;

  auto name = src.Peek(offset, nameLength);
  if (!name) return name.error();
  if (name->second < nameLength) return TruncatedError();
  entry.name.assign(reinterpret_cast<const char*>(name->first), nameLength);
  offset += nameLength;

  auto extraView = src.Peek(offset, extraLength);
  if (!extraView) return extraView.error();
  if (extraView->second < extraLength) return TruncatedError();
  Cursor extra(extraView->first, extraLength);
  offset += extraLength;
  if (src.size - std::min(offset, src.size) < commentLength) {
    return TruncatedError();
  }
  offset += commentLength;

  entry.compressedSize = compressed;
  entry.uncompressedSize = uncompressed;
  entry.localHeaderOffset = headerOffset;
  bool needUncompressed = uncompressed == 0xffffffff;
  bool needCompressed = compressed == 0xffffffff;
  bool needOffset = headerOffset == 0xffffffff;
  // The ZIP64 field holds only the values that are maxed out above, in
  // this order.
  while (extra.left() >= 4) {
    uint16_t tag = extra.u16();
    uint16_t size = extra.u16();
    if (extra.left() < size) break;
    Cursor field = extra.sub(size);
    if (tag == kSha256ExtraId && size == kSha256Bytes) {
      entry.sha256 = hexOf(field);
      continue;
    }
    if (tag != kZip64ExtraId) continue;
    for (auto [need, value] :
         {std::pair{&needUncompressed, &entry.uncompressedSize},
          std::pair{&needCompressed, &entry.compressedSize},
          std::pair{&needOffset, &entry.localHeaderOffset}}) {
      if (!*need) continue;
      *need = false;
      if (field.left() < 8) return FormatError();
      *value = field.u64();
    }
  }
  // An uncompressed size of 2^32-1 without a ZIP64 field is plausible
  // (old archives split input at that size); the other two are not.
  if (needCompressed || needOffset) return FormatError();
  return base::Ok();
}

// Finds the ZIP64 end record through its locator just before the end
// record; false when there is none.
base::Result<bool> readDirectory64End(Source& src, uint64_t endOffset,
                                      uint64_t& recordOffset, uint64_t& records,
                                      uint64_t& directorySize,
                                      uint64_t& directoryOffset) {
  if (endOffset < kDirectory64LocatorLength) return false;
  uint8_t locator[kDirectory64LocatorLength];
  auto n = src.file.ReadAt(locator, sizeof locator,
                           endOffset - kDirectory64LocatorLength);
  if (!n) return n.error();
  Cursor l(locator, *n);
  if (l.u32() != kDirectory64LocatorSignature) return false;
  if (l.u32() != 0) return false;  // disk of the ZIP64 end record
  uint64_t stated = l.u64();
  if (l.u32() != 1) return false;  // number of disks
  // The stated offset does not count data in front of the archive; the
  // record normally sits right before its locator, so look there too.
  const uint64_t locatorOffset = endOffset - kDirectory64LocatorLength;
  uint8_t end[kDirectory64EndLength];
  uint64_t p = kPastEnd;
  const uint64_t before = locatorOffset >= kDirectory64EndLength
                              ? locatorOffset - kDirectory64EndLength
                              : kPastEnd;
  for (uint64_t at : {stated, before}) {
    if (at >= src.size) continue;
    auto m = src.file.ReadAt(end, sizeof end, at);
    if (!m) return m.error();
    if (*m == sizeof end && Load32(end) == kDirectory64EndSignature) {
      p = at;
      break;
    }
  }
  if (p == kPastEnd) return FormatError();
  Cursor b(end + 4, sizeof end - 4);
  b.u64();  // record size
  b.u32();  // versions
  b.u32();  // this disk
  b.u32();  // disk of the directory
  b.u64();  // records on this disk
  records = b.u64();
  directorySize = b.u64();
  directoryOffset = b.u64();
  recordOffset = p;
  return true;
}

base::Result<DirectoryEnd> readDirectoryEnd(Source& src) {
  const size_t tailLength =
      static_cast<size_t>(std::min<uint64_t>(src.size, kDirectoryEndSearch));
  const uint64_t tailOffset = src.size - tailLength;
  std::vector<uint8_t> tail(tailLength);
  auto n = src.file.ReadAt(tail.data(), tailLength, tailOffset);
  if (!n) return n.error();
  tail.resize(*n);

  // The last signature whose comment fits in the file; a comment in the
  // archive may itself contain the signature's bytes.
  size_t found = SIZE_MAX;
  bool commentPastEnd = false;
  for (size_t i = tail.size() >= kDirectoryEndLength
                      ? tail.size() - kDirectoryEndLength + 1
                      : 0;
       i-- > 0;) {
    if (Load32(&tail[i]) != kDirectoryEndSignature) continue;
    size_t commentLength = Load16(&tail[i + kDirectoryEndLength - 2]);
    if (i + kDirectoryEndLength + commentLength <= tail.size()) {
      found = i;
      break;
    }
    commentPastEnd = true;
  }
  if (found == SIZE_MAX) {
    return FormatError(commentPastEnd ? "zip: invalid comment length"
                                      : kNotValid);
  }

  Cursor b(&tail[found + 4], kDirectoryEndLength - 4);
  b.u16();  // this disk
  b.u16();  // disk of the directory
  b.u16();  // records on this disk
  uint64_t records = b.u16();
  uint64_t directorySize = b.u32();
  uint64_t directoryOffset = b.u32();
  uint64_t endOffset = tailOffset + found;
  if (records == 0xffff || directorySize == 0xffffffff ||
      directoryOffset == 0xffffffff) {
    auto zip64 = readDirectory64End(src, endOffset, endOffset, records,
                                    directorySize, directoryOffset);
    if (!zip64) return zip64.error();
  }
  if (directorySize > kMaxInt64 || directoryOffset > kMaxInt64 ||
      directorySize > endOffset) {
    return FormatError();
  }
  // The directory ends where the end record begins; data in front of the
  // archive shifts every offset the archive states by baseOffset.
  uint64_t start = endOffset - directorySize;
  if (start >= src.size) return FormatError();
  DirectoryEnd end;
  end.records = records;
  end.directoryOffset = start;
  end.baseOffset =
      static_cast<int64_t>(start) - static_cast<int64_t>(directoryOffset);
  // Some writers state a wrong directory size; when the stated offset
  // itself holds a directory header, trust it.
  if (end.baseOffset > 0) {
    uint64_t at = directoryOffset;
    Entry probe;
    if (readDirectoryHeader(src, at, probe)) {
      end.baseOffset = 0;
      end.directoryOffset = directoryOffset;
    }
  }
  return end;
}

}  // namespace

Archive::Archive(std::unique_ptr<Source> source, std::vector<Entry> entries)
    : source_(std::move(source)), entries_(std::move(entries)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

void Archive::Close() { source_.reset(); }

base::Result<Archive> Archive::OpenAnother(const std::string& path) const {
  auto file = platform::fs::OpenRead(path);
  if (!file) return file.error();
  auto size = file->Size();
  if (!size) return size.error();
  // Another file there now: its entries would not be this archive's.
  if (!source_ || *size != source_->size) return FormatError();
  return Archive(std::make_unique<Source>(std::move(*file), *size), {});
}

base::Result<Archive> Archive::Open(const std::string& path) {
  auto file = platform::fs::OpenRead(path);
  if (!file) return file.error();
  auto size = file->Size();
  if (!size) return size.error();
  auto src = std::make_unique<Source>(std::move(*file), *size);
  auto end = readDirectoryEnd(*src);
  if (!end) return end.error();

  // The record count is kept in 16 bits by some writers: read headers until
  // one fails, and count that failure only when the numbers disagree.
  // Room for the stated count, as far as the directory can hold that many
  // headers, so that the vector does not end up twice the size it needs.
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(
      end->records,
      (src->size - end->directoryOffset) / kDirectoryHeaderLength)));
  uint64_t offset = end->directoryOffset;
  base::Error last = FormatError();
  for (;;) {
    Entry entry;
    base::Status read = readDirectoryHeader(*src, offset, entry);
    if (!read) {
      if (!isShortOrFormat(read.error())) return read.error();
      last = read.error();
      break;
    }
    uint64_t local = entry.localHeaderOffset;
    int64_t shifted;
    if (local > kMaxInt64 ||
        __builtin_add_overflow(static_cast<int64_t>(local), end->baseOffset,
                               &shifted) ||
        shifted < 0) {
      entry.localHeaderOffset = kPastEnd;
    } else {
      entry.localHeaderOffset = static_cast<uint64_t>(shifted);
    }
    entries.push_back(std::move(entry));
  }
  if (static_cast<uint16_t>(entries.size()) !=
      static_cast<uint16_t>(end->records)) {
    return last;
  }
  return Archive(std::move(src), std::move(entries));
}

base::Result<uint64_t> Archive::locate(const Entry& entry) {
  Source& src = *source_;
  uint64_t at = entry.localHeaderOffset;
  if (at >= src.size || src.size - at < kLocalHeaderLength)
    return TruncatedError("EOF");
  auto header = src.Peek(at, kLocalHeaderLength);
  if (!header) return header.error();
  if (header->second < kLocalHeaderLength) return TruncatedError("EOF");
  auto local = ParseLocalHeader(header->first);
  if (!local) return FormatError();
  uint64_t dataOffset = at + local->length();

  // The local header is checked before the encryption and the method, so an
  // entry that points nowhere fails as such even when its method is
  // unsupported too. A folder's data is never read: nothing else can fail.
  bool folder = !entry.name.empty() && entry.name.back() == '/';
  if (!folder && entry.isEncrypted()) return FormatError(kEncrypted);
  if (!folder && entry.method != kStored && entry.method != kDeflated)
    return FormatError(kUnsupportedMethod);
  return dataOffset;
}

base::Result<Reader> Archive::OpenEntry(const Entry& entry) {
  auto dataOffset = locate(entry);
  if (!dataOffset) return dataOffset.error();
  Source& src = *source_;
  bool folder = !entry.name.empty() && entry.name.back() == '/';
  if (!folder && entry.method == kDeflated) {
    if (!src.inflater.Reset())
      return base::Error("zip: cannot start inflating");
  }
  return Reader(&src, &entry, *dataOffset, folder);
}

base::Status Archive::CheckLayout() {
  struct Extent {
    uint64_t begin, end;
  };
  std::vector<Extent> extents;
  extents.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    auto dataOffset = locate(entry);
    if (!dataOffset) return dataOffset.error();
    uint64_t end = addClamped(*dataOffset, entry.compressedSize);
    if (end > source_->size) return FormatError();
    extents.push_back({entry.localHeaderOffset, end});
  }
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].begin < extents[i - 1].end) return FormatError();
  }
  return base::Ok();
}

Reader::Reader(Source* source, const Entry* entry, uint64_t dataOffset,
               bool empty)
    : source_(source),
      entry_(entry),
      position_(dataOffset),
      remaining_(entry->compressedSize),
      done_(empty) {}

base::Result<size_t> Reader::Read(void* buffer, size_t size) {
  if (error_) return *error_;
  if (done_ || size == 0) return size_t{0};
  bool ended = false;
  auto n = produce(static_cast<uint8_t*>(buffer), size, ended);
  if (!n) {
    error_ = std::make_unique<base::Error>(n.error());
    return n.error();
  }
  produced_ += *n;
  // Bytes beyond the declared size are not handed on.
  if (produced_ > entry_->uncompressedSize) {
    error_ = std::make_unique<base::Error>(FormatError());
    return *error_;
  }
  crc_ = Crc32(crc_, buffer, *n);
  if (ended) {
    bool failed = false;
    finish(failed);
    if (failed && *n == 0) return *error_;
    if (!failed) done_ = true;
  }
  return *n;
}

// Decompressed bytes into out: at least one unless the data ended (ended is
// then set) or a failure came first. A failure after some bytes is kept in
// error_ and the bytes are given.
base::Result<size_t> Reader::produce(uint8_t* out, size_t size, bool& ended) {
  Source& src = *source_;
  if (entry_->method == kStored) {
    if (remaining_ == 0) {
      ended = true;
      return size_t{0};
    }
    auto n =
        src.Read(position_, out,
                 static_cast<size_t>(std::min<uint64_t>(size, remaining_)));
    if (!n) return n.error();
    position_ += *n;
    remaining_ -= *n;
    ended = *n == 0 || remaining_ == 0;
    return *n;
  }

  Inflater& inflater = onReference_ ? *src.reference : src.inflater;
  for (;;) {
    if (inflater.inputLeft() == 0 && remaining_ > 0) {
      auto view = src.Peek(position_, static_cast<size_t>(std::min<uint64_t>(
                                          remaining_, Source::kBufferSize)));
      if (!view) return view.error();
      inflater.SetInput(view->first, view->second);
    }
    const size_t inBefore = inflater.inputLeft();
    const Inflater::Step step = inflater.Inflate(out, size);
    const size_t consumed = inBefore - inflater.inputLeft();
    position_ += consumed;
    remaining_ -= consumed;
    if (step.status == Inflater::Status::kEnd) {
      ended = true;
      return step.produced;
    }
    if (step.status == Inflater::Status::kCorrupt && !inflater.isReference()) {
      if (base::Status st = restartOnReference(); !st) return st.error();
      return produce(out, size, ended);
    }
    if (step.status != Inflater::Status::kMore) {
      base::Error error =
          step.status == Inflater::Status::kNoMemory
              ? base::Error("zip: out of memory")
              : FormatError(
                    "flate: corrupt input before offset " +
                    std::to_string(entry_->compressedSize - remaining_));
      if (step.produced == 0) return error;
      error_ = std::make_unique<base::Error>(std::move(error));
      return step.produced;
    }
    if (step.produced > 0) return step.produced;
    // No progress: the compressed data ended inside the stream.
    if (consumed == 0) return TruncatedError();
  }
}

// A damaged deflate stream gives what zlib gives of it and fails where zlib
// fails: the entry is inflated again from its start by zlib, past what was
// handed on already.
base::Status Reader::restartOnReference() {
  Source& src = *source_;
  if (!src.reference)
    src.reference = std::make_unique<Inflater>(InflaterLibrary::kZlib);
  if (!src.reference->Reset())
    return base::Error("zip: cannot start inflating");
  onReference_ = true;
  position_ = position_ + remaining_ - entry_->compressedSize;
  remaining_ = entry_->compressedSize;
  uint8_t scratch[16 * 1024];
  for (uint64_t skip = produced_; skip > 0;) {
    bool ended = false;
    auto n = produce(
        scratch, static_cast<size_t>(std::min<uint64_t>(skip, sizeof scratch)),
        ended);
    if (!n) return n.error();
    if (error_) return *error_;
    skip -= *n;
    if (ended) break;
  }
  return base::Ok();
}

// The checks at the end of the data, in their order; a failure goes to
// error_.
void Reader::finish(bool& failed) {
  auto fail = [&](base::Error error) {
    error_ = std::make_unique<base::Error>(std::move(error));
    failed = true;
  };
  if (produced_ != entry_->uncompressedSize) return fail(TruncatedError());
  if (entry_->hasDataDescriptor()) {
    // The descriptor follows the stated compressed size, with or without
    // its signature; its sizes are not used (their width varies by writer).
    uint64_t at = addClamped(position_, remaining_);
    auto view = source_->Peek(at, kDataDescriptorLength);
    if (!view) return fail(view.error());
    const uint8_t* d = view->first;
    size_t got = view->second;
    if (got < 4) return fail(TruncatedError());
    bool signature = Load32(d) == kDataDescriptorSignature;
    if (got < (signature ? 16u : 12u)) return fail(TruncatedError());
    if (Load32(signature ? d + 4 : d) != entry_->crc32) {
      return fail(FormatError(kChecksum));
    }
  }
  if (crc_ != entry_->crc32) return fail(FormatError(kChecksum));
}

base::Result<Directory> ParseDirectory(std::string_view bytes,
                                       uint64_t directoryOffset) {
  MemorySource src{reinterpret_cast<const uint8_t*>(bytes.data()),
                   bytes.size()};
  Directory directory;
  uint64_t offset = 0;
  while (offset < src.size) {
    Entry entry;
    if (auto read = readDirectoryHeader(src, offset, entry); !read) {
      return FormatError();
    }
    if (offset > src.size) return FormatError();  // a comment past the end
    directory.entries.push_back(std::move(entry));
  }
  // Each range ends where the next local header (in archive order) begins.
  const std::vector<Entry>& entries = directory.entries;
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].localHeaderOffset < entries[b].localHeaderOffset;
  });
  directory.ranges.resize(entries.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const Entry& entry = entries[order[k]];
    const uint64_t begin = entry.localHeaderOffset;
    const uint64_t end = k + 1 < order.size()
                             ? entries[order[k + 1]].localHeaderOffset
                             : directoryOffset;
    // The fixed header, the name (the local one must repeat it) and the
    // data must fit; the local extra field's length is known only once the
    // header is read.
    const uint64_t least =
        addClamped(addClamped(begin, kLocalHeaderLength + entry.name.size()),
                   entry.compressedSize);
    if (end <= begin || least > end) return FormatError();
    directory.ranges[order[k]] = {begin, end};
  }
  return directory;
}

}  // namespace zip
