// The inflater on zlib, the reference.
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "zip/internal/inflater_backend.h"

namespace zip::format {
namespace {

class ZlibInflater : public Inflater::Backend {
 public:
  ~ZlibInflater() override {
    if (ready_) inflateEnd(&z_);
  }

  bool Reset() override {
    pending_ = 0;
    z_.avail_in = 0;
    if (ready_) return inflateReset(&z_) == Z_OK;
    ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    return ready_;
  }

  void SetInput(const uint8_t* data, size_t size) override {
    const size_t now = std::min<size_t>(size, UINT_MAX);
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(now);
    pending_ = size - now;
  }

  size_t inputLeft() const override { return z_.avail_in + pending_; }
  bool isReference() const override { return true; }

  Inflater::Step Inflate(uint8_t* out, size_t size) override {
    using Status = Inflater::Status;
    Inflater::Step step;
    for (;;) {
      if (z_.avail_in == 0 && pending_ > 0) {
        const size_t now = std::min<size_t>(pending_, UINT_MAX);
        z_.avail_in = static_cast<uInt>(now);
        pending_ -= now;
      }
      z_.next_out = out + step.produced;
      z_.avail_out =
          static_cast<uInt>(std::min<size_t>(size - step.produced, UINT_MAX));
      const uInt room = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      step.produced += room - z_.avail_out;
      switch (rc) {
        case Z_OK:
        case Z_BUF_ERROR:
          step.status = Status::kMore;
          break;
        case Z_STREAM_END:
          step.status = Status::kEnd;
          return step;
        case Z_MEM_ERROR:
          step.status = Status::kNoMemory;
          return step;
        default:
          step.status = Status::kCorrupt;
          return step;
      }
      // zlib stops at the end of its 32-bit counters: go on with the rest.
      const bool more = (z_.avail_in == 0 && pending_ > 0) ||
                        (z_.avail_out == 0 && step.produced < size);
      if (!more || rc == Z_BUF_ERROR) return step;
    }
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  size_t pending_ = 0;  // input beyond zlib's 32-bit counter
};

}  // namespace

std::unique_ptr<Inflater::Backend> MakeZlibInflater() {
  return std::make_unique<ZlibInflater>();
}

}  // namespace zip::format
