// Reading ZIP archives (PKWARE's application note, ZIP64 included) on zlib.
//
// Archive::Open reads the end record and the whole central directory, every
// field and read bounds-checked, and gives the entries in directory order;
// data in front of the archive (a launcher script, say) is allowed. OpenEntry
// checks the entry's local header and gives a Reader over its data, stored or
// deflate, checked while it is read. Failures carry these texts:
//   "open <path>: ..." / "read <path>: ..."  the archive file itself
//   "zip: not a valid zip file"   no end record, a damaged directory, a local
//                                 header without signature, more data than
//                                 declared
//   "unexpected EOF"              a directory, data or data descriptor cut
//                                 short, less data than declared
//   "zip: invalid comment length" the end record's comment runs past the end
//   "EOF"                         a local header lies past the end of the file
//   "zip: unsupported compression algorithm"  a method other than 0 and 8
//   "zip: encrypted entries are not supported"
//   "zip: checksum error"         a CRC-32 mismatch (data or data descriptor)
//   "flate: corrupt input before offset N"    N compressed bytes were taken
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zip {

// The private extra field in which quelt-publish keeps a file entry's
// SHA-256 (writer.h); other tools pass over it.
inline constexpr uint16_t kSha256ExtraId = 0x7571;

struct Entry {
  std::string name;  // the raw bytes, whatever the name-encoding flag says
  uint8_t creatorSystem = 0;  // high byte of "version made by"
  uint32_t externalAttributes = 0;
  uint16_t flags = 0;  // general-purpose bit flags
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;  // from the start of the file
  // The SHA-256 of the content (lower-case hex) from the kSha256ExtraId
  // field; empty when the entry has none.
  std::string sha256;

  bool hasDataDescriptor() const { return (flags & 0x8) != 0; }
  // Traditional or strong encryption (general-purpose bits 0 and 6).
  bool isEncrypted() const { return (flags & 0x41) != 0; }
};

struct Source;  // the open file, its read buffer and the inflater

// An entry's content. It borrows the archive, which must outlive it.
class Reader {
 public:
  // Up to size (> 0) bytes of data, 0 once all of it was given and checked.
  // Bytes beyond the declared size are never given. The final checks come
  // with the call that gives the last bytes or the one after, so a CRC-32
  // failure follows all of the data; a failure stays: every later call
  // gives it again.
  base::Result<size_t> Read(void* buffer, size_t size);

 private:
  friend class Archive;
  Reader(Source* source, const Entry* entry, uint64_t dataOffset, bool empty);
  base::Result<size_t> produce(uint8_t* out, size_t size, bool& ended);
  base::Status restartOnReference();
  void finish(bool& failed);

  Source* source_;
  const Entry* entry_;
  uint64_t position_;   // next compressed byte in the file
  uint64_t remaining_;  // compressed bytes not yet taken
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
  bool onReference_ = false;  // inflated again by zlib after a failure
  std::unique_ptr<base::Error> error_;  // sticky failure
};

class Archive {
 public:
  // Opens the file and reads its central directory.
  static base::Result<Archive> Open(const std::string& path);
  // A second reader of this archive's file at path, for another thread:
  // it opens this archive's entries (OpenEntry) without reading the
  // directory again, and lists none itself.
  base::Result<Archive> OpenAnother(const std::string& path) const;

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  const std::vector<Entry>& entries() const { return entries_; }
  // The content of one of this archive's entries. A name ending in "/" is a
  // folder: it opens after the local header check and reads as empty. At
  // most one Reader is in use at a time.
  base::Result<Reader> OpenEntry(const Entry& entry);
  // Everything OpenEntry checks, for every entry, without reading any data;
  // and that each entry (local header and data) lies inside the file and
  // shares no byte with another ("zip: not a valid zip file"), so that no
  // small archive can unpack the same data many times over.
  base::Status CheckLayout();
  // Closes the file (also done when the Archive goes).
  void Close();

 private:
  Archive(std::unique_ptr<Source> source, std::vector<Entry> entries);
  // Checks the entry's local header, encryption and method; gives the
  // offset of its data.
  base::Result<uint64_t> locate(const Entry& entry);
  std::unique_ptr<Source> source_;
  std::vector<Entry> entries_;
};

// A central directory held in memory (fetched on its own, say by one Range
// request): the headers in bytes, which must be exactly a whole number of
// them, read as Archive::Open reads them. Offsets are taken as stated (the
// archive starts at byte 0). Each entry also gets the range of the archive
// that holds its local header and data, [begin, end): from its local header
// to the next local header in the archive or, for the last one, to the
// directory at directoryOffset. A range may hold bytes after the data
// (gaps other writers leave); EntryStream passes over them. Fails with "zip:
// not a valid zip file" when a header is damaged, when two entries share a
// local header, or when a range cannot hold its entry's fixed local header,
// name and data.
struct ByteRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};
struct Directory {
  std::vector<Entry> entries;     // in directory order
  std::vector<ByteRange> ranges;  // one per entry, in the same order
};
base::Result<Directory> ParseDirectory(std::string_view bytes,
                                       uint64_t directoryOffset);

}  // namespace zip
