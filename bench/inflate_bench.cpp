// The inflate alone: every deflated entry of an archive inflated and its
// CRC-32 checked, from memory into a 32 KiB buffer (as the readers do),
// by each library in turn: zlib (the reference), ISA-L's streaming
// igzip, and libdeflate, which inflates whole buffers only (entries up to
// --bound bytes unpacked in one call into one buffer, zlib beyond). A round
// runs each once, in an order that rotates; each one's CPU time (this
// process's, user + system) is divided by zlib's of the same round. Prints
// the median ratios and the load average before and after.
//
//   inflate_bench ARCHIVE [ROUNDS] [BOUND]
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zip/zip.h"

namespace {

struct Item {
  std::string_view data;
  uint64_t size;
  uint32_t crc;
};

// The output buffer of the streaming inflaters (the readers use 32 KiB).
uint32_t kOut = 32 * 1024;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool viaZlib(const Item& item, unsigned char* out) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(item.data.data()));
  z.avail_in = static_cast<uInt>(item.data.size());
  uLong crc = 0;
  int rc;
  do {
    z.next_out = out;
    z.avail_out = kOut;
    rc = inflate(&z, Z_NO_FLUSH);
    crc = crc32_z(crc, out, kOut - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END && crc == item.crc;
}

bool viaIsal(const Item& item, unsigned char* out) {
  static inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_DEFLATE;
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(item.data.data()));
  s.avail_in = static_cast<uint32_t>(item.data.size());
  uint32_t crc = 0;
  while (s.block_state != ISAL_BLOCK_FINISH) {
    s.next_out = out;
    s.avail_out = kOut;
    if (isal_inflate(&s) < 0) return false;
    const uint32_t made = kOut - s.avail_out;
    if (made == 0 && s.block_state != ISAL_BLOCK_FINISH && s.avail_in == 0)
      return false;
    crc = crc32_gzip_refl(crc, out, made);
  }
  return crc == item.crc;
}

bool viaLibdeflate(const Item& item, unsigned char* out, size_t bound,
                   std::vector<unsigned char>& whole) {
  if (item.size > bound) return viaZlib(item, out);
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (whole.size() < item.size) whole.resize(item.size);
  size_t made = 0;
  if (libdeflate_deflate_decompress(d, item.data.data(), item.data.size(),
                                    whole.data(), item.size,
                                    &made) != LIBDEFLATE_SUCCESS)
    return false;
  return libdeflate_crc32(0, whole.data(), made) == item.crc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: inflate_bench ARCHIVE [ROUNDS] [BOUND] [OUT]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const size_t bound = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1 << 20;
  if (argc > 4)
    kOut = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  auto archive = zip::Archive::Open(argv[1]);
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error().message().c_str());
    return 1;
  }
  std::vector<Item> items;
  uint64_t compressed = 0, unpacked = 0;
  for (const zip::Entry& e : archive->entries()) {
    if (e.method != 8) continue;
    const uint64_t at = e.localHeaderOffset;
    const size_t header = 30 + static_cast<uint8_t>(bytes[at + 26]) +
                          (static_cast<uint8_t>(bytes[at + 27]) << 8) +
                          static_cast<uint8_t>(bytes[at + 28]) +
                          (static_cast<uint8_t>(bytes[at + 29]) << 8);
    items.push_back(
        {std::string_view(bytes).substr(at + header, e.compressedSize),
         e.uncompressedSize, e.crc32});
    compressed += e.compressedSize;
    unpacked += e.uncompressedSize;
  }
  std::printf("%zu deflated entries, %.1f MB -> %.1f MB; load average %s\n",
              items.size(), static_cast<double>(compressed) / 1e6,
              static_cast<double>(unpacked) / 1e6, loadAverage().c_str());

  const char* names[] = {"zlib", "isa-l", "libdeflate"};
  std::vector<double> ratios[3];
  std::vector<double> seconds[3];
  std::vector<unsigned char> out(kOut), whole;
  for (int r = 0; r < rounds; ++r) {
    double time[3];
    for (int k = 0; k < 3; ++k) {
      const int who = (k + r) % 3;
      const double start = cpuSeconds();
      for (const Item& item : items) {
        bool ok = who == 0   ? viaZlib(item, out.data())
                  : who == 1 ? viaIsal(item, out.data())
                             : viaLibdeflate(item, out.data(), bound, whole);
        if (!ok) {
          std::fprintf(stderr, "%s failed an entry\n", names[who]);
          return 1;
        }
      }
      time[who] = cpuSeconds() - start;
    }
    for (int k = 0; k < 3; ++k) {
      ratios[k].push_back(time[k] / time[0]);
      seconds[k].push_back(time[k]);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%d rounds; load average after %s\n", rounds,
              loadAverage().c_str());
  std::printf(
      "| library | CPU / zlib (median) | CPU s (median) |\n|---|---|---|\n");
  for (int k = 0; k < 3; ++k) {
    std::printf("| %s | %.2f | %.3f |\n", names[k], median(ratios[k]),
                median(seconds[k]));
  }
  return 0;
}
