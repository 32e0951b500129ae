#include "support/zip/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace testsupport::zip {
namespace {

void put16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}
void put64(std::string& out, uint64_t v) {
  put32(out, v & 0xffffffff);
  put32(out, v >> 32);
}

}  // namespace

uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string Deflate(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END)
    throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Build(const std::vector<Entry>& entries, const Options& options) {
  std::string out = options.prefix;
  const uint64_t base = options.offsetsCountPrefix ? 0 : options.prefix.size();
  std::string central;
  std::vector<uint64_t> offsets;
  for (const Entry& e : entries) {
    const std::string payload = e.payload       ? *e.payload
                                : e.method == 8 ? Deflate(e.data)
                                                : e.data;
    const uint32_t crc = e.crc ? *e.crc : Crc32(e.data);
    const uint64_t size = e.size ? *e.size : e.data.size();
    const uint64_t offset =
        e.localOf ? offsets.at(*e.localOf) : out.size() - base;
    offsets.push_back(offset);
    const uint16_t flags = static_cast<uint16_t>(
        0x800 | (e.dataDescriptor ? 0x8 : 0) | e.extraFlags);
    const uint16_t version = e.zip64 ? 45 : 20;

    if (!e.localOf) {
      // Local header; with a descriptor its CRC and sizes are left zero.
      put32(out, e.localSignature);
      put16(out, version);
      put16(out, flags);
      put16(out, e.method);
      put32(out, 0x5a210000);  // 2025-01-01 00:00
      put32(out, e.dataDescriptor ? 0 : crc);
      std::string localExtra;
      if (e.zip64) {
        put32(out, 0xffffffff);
        put32(out, 0xffffffff);
        put16(localExtra, 1);
        put16(localExtra, 16);
        put64(localExtra, size);
        put64(localExtra, payload.size());
      } else {
        put32(out, e.dataDescriptor ? 0 : payload.size());
        put32(out, e.dataDescriptor ? 0 : size);
      }
      put16(out, e.name.size());
      put16(out, localExtra.size());
      out += e.name;
      out += localExtra;
      out += payload;
      if (e.dataDescriptor) {
        if (e.descriptorSignature) put32(out, 0x08074b50);
        put32(out, e.descriptorCrc ? *e.descriptorCrc : crc);
        if (e.zip64) {
          put64(out, payload.size());
          put64(out, size);
        } else {
          put32(out, payload.size());
          put32(out, size);
        }
      }
    }

    std::string extra;
    if (e.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, payload.size());
      put64(extra, offset);
    }
    put32(central, 0x02014b50);
    put16(central, static_cast<uint16_t>(e.creator) << 8 | version);
    put16(central, version);
    put16(central, flags);
    put16(central, e.method);
    put32(central, 0x5a210000);
    put32(central, crc);
    put32(central, e.zip64 ? 0xffffffff : payload.size());
    put32(central, e.zip64 ? 0xffffffff : size);
    put16(central, e.name.size());
    put16(central, extra.size());
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.attributes);
    put32(central, e.zip64 ? 0xffffffff : offset);
    central += e.name;
    central += extra;
  }

  const uint64_t directoryOffset = out.size() - base;
  out += central;
  const uint64_t records = options.records ? *options.records : entries.size();
  if (options.zip64End) {
    const uint64_t endOffset = out.size() - base;
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, records);
    put64(out, records);
    put64(out, central.size());
    put64(out, directoryOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, endOffset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64End ? 0xffff : records);
  put16(out, options.zip64End ? 0xffff : records);
  put32(out, options.zip64End ? 0xffffffff : central.size());
  put32(out, options.zip64End ? 0xffffffff : directoryOffset);
  put16(out, options.commentLength ? *options.commentLength
                                   : options.comment.size());
  out += options.comment;
  return out;
}

}  // namespace testsupport::zip
