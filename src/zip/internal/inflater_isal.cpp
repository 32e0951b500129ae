// The fast inflater on ISA-L's igzip, which decodes several times faster
// than zlib with its SIMD kernels; CRC-32 from the same library (folded
// with carry-less multiplication where the processor has it).
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "zip/internal/inflater_backend.h"

namespace zip::format {
namespace {

class IsalInflater : public Inflater::Backend {
 public:
  bool Reset() override {
    pending_ = 0;
    if (!s_) {
      // About 90 KiB: made on the first stream only.
      s_.reset(new (std::nothrow) inflate_state);
      if (!s_) return false;
      isal_inflate_init(s_.get());
    } else {
      isal_inflate_reset(s_.get());
    }
    s_->crc_flag = ISAL_DEFLATE;  // raw: no wrapper, no checksum
    s_->next_in = nullptr;
    s_->avail_in = 0;
    return true;
  }

  void SetInput(const uint8_t* data, size_t size) override {
    const size_t now = std::min<size_t>(size, UINT32_MAX);
    s_->next_in = const_cast<uint8_t*>(data);
    s_->avail_in = static_cast<uint32_t>(now);
    pending_ = size - now;
  }

  size_t inputLeft() const override { return s_ ? s_->avail_in + pending_ : 0; }

  Inflater::Step Inflate(uint8_t* out, size_t size) override {
    using Status = Inflater::Status;
    inflate_state& s = *s_;
    Inflater::Step step;
    for (;;) {
      if (s.avail_in == 0 && pending_ > 0) {
        const size_t now = std::min<size_t>(pending_, UINT32_MAX);
        s.avail_in = static_cast<uint32_t>(now);
        pending_ -= now;
      }
      if (s.block_state == ISAL_BLOCK_FINISH) {
        step.status = Status::kEnd;
        return step;
      }
      s.next_out = out + step.produced;
      s.avail_out = static_cast<uint32_t>(
          std::min<size_t>(size - step.produced, UINT32_MAX));
      const uint32_t room = s.avail_out;
      const uint32_t inBefore = s.avail_in;
      const int rc = isal_inflate(&s);
      const uint32_t made = room - s.avail_out;
      step.produced += made;
      if (rc < 0) {
        // The whole bytes read ahead into the bit buffer were not used:
        // given back, so that where it failed reads as zlib counts it.
        const uint32_t back = std::min<uint32_t>(
            static_cast<uint32_t>(s.read_in_length) / 8, inBefore - s.avail_in);
        s.next_in -= back;
        s.avail_in += back;
        step.status = Status::kCorrupt;
        return step;
      }
      if (s.block_state == ISAL_BLOCK_FINISH) {
        step.status = Status::kEnd;
        return step;
      }
      step.status = Status::kMore;
      const bool moved = made > 0 || s.avail_in != inBefore;
      const bool roomLeft = step.produced < size;
      const bool inputLeft = s.avail_in > 0 || pending_ > 0;
      if (!moved || !roomLeft || !inputLeft) return step;
    }
  }

 private:
  std::unique_ptr<inflate_state> s_;
  size_t pending_ = 0;  // input beyond the 32-bit counter
};

}  // namespace

const char* const kFastInflaterName = "isa-l";

std::unique_ptr<Inflater::Backend> MakeFastInflater() {
  return std::make_unique<IsalInflater>();
}

uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

}  // namespace zip::format
