// The one raw deflate inflater (no zlib or gzip wrapper) that every reader
// of this module uses, and the CRC-32 that checks what it gives. The build
// picks the fast library behind it (ISA-L where it is built, else zlib);
// zlib is the reference it is tested against. Private to the zip module.
//
//   Inflater inflater;
//   if (!inflater.Reset()) ...out of memory...
//   inflater.SetInput(compressed, n);
//   Inflater::Step step = inflater.Inflate(out, sizeof out);
//
// Input given with SetInput must stay valid until it is taken
// (inputLeft() == 0) or the next Reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zip::format {

enum class InflaterLibrary { kFast, kZlib };

class Inflater {
 public:
  enum class Status {
    kMore,      // wants more input or more room
    kEnd,       // the stream's final block ended
    kCorrupt,   // not a deflate stream
    kNoMemory,  // the library could not allocate
  };
  struct Step {
    size_t produced = 0;
    Status status = Status::kMore;
  };
  class Backend;

  // On the library UseInflaterLibrary chose last (kFast unless changed).
  Inflater();
  explicit Inflater(InflaterLibrary library);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new stream; input not yet taken is dropped. False when out of
  // memory.
  bool Reset();
  void SetInput(const uint8_t* data, size_t size);
  size_t inputLeft() const;
  // Up to size bytes of output into out; returns once out is full, the
  // input is all taken, or the stream ended or failed. kMore with nothing
  // produced and no input taken: the stream needs bytes it was not given.
  Step Inflate(uint8_t* out, size_t size);
  // zlib's: what a failing stream gave before it failed, and where it
  // failed, are the reference's. (Another library may stop a little
  // earlier: it reads ahead.)
  bool isReference() const;

 private:
  std::unique_ptr<Backend> backend_;
};

// The library of inflaters made from now on, in every thread: for tests
// that compare the fast one with the reference.
void UseInflaterLibrary(InflaterLibrary library);
// "isa-l" or "zlib": what kFast is in this build.
const char* FastInflaterName();

// The CRC-32 of ZIP (and gzip) continued over size bytes at data, from the
// fast library.
uint32_t Crc32(uint32_t crc, const void* data, size_t size);

}  // namespace zip::format
