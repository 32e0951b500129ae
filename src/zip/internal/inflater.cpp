#include "zip/internal/inflater.h"

#include <atomic>

#include "zip/internal/inflater_backend.h"

namespace zip::format {
namespace {

std::atomic<InflaterLibrary> library{InflaterLibrary::kFast};

}  // namespace

void UseInflaterLibrary(InflaterLibrary chosen) { library = chosen; }
const char* FastInflaterName() { return kFastInflaterName; }

Inflater::Inflater() : Inflater(library.load()) {}
Inflater::Inflater(InflaterLibrary chosen)
    : backend_(chosen == InflaterLibrary::kZlib ? MakeZlibInflater()
                                                : MakeFastInflater()) {}
Inflater::~Inflater() = default;

bool Inflater::Reset() { return backend_->Reset(); }
void Inflater::SetInput(const uint8_t* data, size_t size) {
  backend_->SetInput(data, size);
}
size_t Inflater::inputLeft() const { return backend_->inputLeft(); }
Inflater::Step Inflater::Inflate(uint8_t* out, size_t size) {
  return backend_->Inflate(out, size);
}
bool Inflater::isReference() const { return backend_->isReference(); }

}  // namespace zip::format
