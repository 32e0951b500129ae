// What each library behind Inflater implements (inflater.h states the
// contract), and where the build's choice is made.
#pragma once

#include <memory>

#include "zip/internal/inflater.h"

namespace zip::format {

class Inflater::Backend {
 public:
  virtual ~Backend() = default;
  virtual bool Reset() = 0;
  virtual void SetInput(const uint8_t* data, size_t size) = 0;
  virtual size_t inputLeft() const = 0;
  virtual Step Inflate(uint8_t* out, size_t size) = 0;
  virtual bool isReference() const { return false; }
};

std::unique_ptr<Inflater::Backend> MakeZlibInflater();  // inflater_zlib.cpp
// The build's fast one: inflater_isal.cpp, or fast_zlib.cpp without ISA-L.
std::unique_ptr<Inflater::Backend> MakeFastInflater();
extern const char* const kFastInflaterName;

}  // namespace zip::format
