// The floor for the unpacking benchmark: what unpacking costs at the least.
// Reads the central directory, then for each entry its local header and data
// in 32 KiB chunks, inflates with zlib, checks the CRC-32 and writes the file
// with open/write/close; folders made once each. No other checks: plain
// archives only (no ZIP64, no prefix), names trusted.
//
//   unpack_floor ARCHIVE DEST
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::unordered_set<std::string> made;

void mkdirs(const std::string& dir) {
  if (dir.empty() || made.count(dir)) return;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirs(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) die(dir.c_str());
  made.insert(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: unpack_floor ARCHIVE DEST\n");
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) die(argv[1]);
  struct stat st;
  ::fstat(fd, &st);
  const std::string dest = argv[2];

  unsigned char end[22];
  if (::pread(fd, end, 22, st.st_size - 22) != 22 || le32(end) != 0x06054b50)
    die("end record");
  std::vector<unsigned char> dir(le32(end + 12));
  if (::pread(fd, dir.data(), dir.size(), le32(end + 16)) !=
      static_cast<ssize_t>(dir.size())) {
    die("directory");
  }

  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  static unsigned char in[32768], out[32768];
  for (size_t at = 0; at + 46 <= dir.size();) {
    const unsigned char* h = &dir[at];
    const uint16_t method = le16(h + 10);
    const uint32_t crc = le32(h + 16);
    uint64_t left = le32(h + 20);
    const uint16_t nameLength = le16(h + 28);
    const uint32_t local = le32(h + 42);
    std::string name(reinterpret_cast<const char*>(h + 46), nameLength);
    at += 46 + nameLength + le16(h + 30) + le16(h + 32);

    std::string target = dest + "/" + name;
    if (name.back() == '/') {
      target.pop_back();
      mkdirs(target);
      continue;
    }
    mkdirs(target.substr(0, target.rfind('/')));
    unsigned char lh[30];
    if (::pread(fd, lh, 30, local) != 30) die("local header");
    off_t pos = local + 30 + le16(lh + 26) + le16(lh + 28);
    int outFd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (outFd < 0) die(target.c_str());
    uLong sum = crc32(0, nullptr, 0);
    if (method == 0) {
      while (left > 0) {
        ssize_t n =
            ::pread(fd, out, left < sizeof out ? left : sizeof out, pos);
        if (n <= 0) die("read");
        sum = crc32(sum, out, static_cast<uInt>(n));
        if (::write(outFd, out, n) != n) die("write");
        pos += n;
        left -= n;
      }
    } else {
      inflateReset(&z);
      int ret = Z_OK;
      while (ret != Z_STREAM_END) {
        if (z.avail_in == 0) {
          ssize_t n = ::pread(fd, in, left < sizeof in ? left : sizeof in, pos);
          if (n <= 0) die("read");
          pos += n;
          left -= n;
          z.next_in = in;
          z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out;
        z.avail_out = sizeof out;
        ret = inflate(&z, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) die("inflate");
        size_t n = sizeof out - z.avail_out;
        sum = crc32(sum, out, static_cast<uInt>(n));
        if (::write(outFd, out, n) != static_cast<ssize_t>(n)) die("write");
      }
    }
    ::close(outFd);
    if (sum != crc) {
      std::fprintf(stderr, "%s: checksum error\n", name.c_str());
      return 1;
    }
  }
  inflateEnd(&z);
  return 0;
}
