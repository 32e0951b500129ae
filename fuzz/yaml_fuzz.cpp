// Decodes arbitrary bytes as a version document, and checks that every
// record, decoded or made from the bytes as text, is written as a text that
// reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/version_record.h"

namespace {

void checkRoundTrip(const updater::MinecraftClient& v) {
  auto text = updater::EncodeMinecraftClient(v);
  if (!text) std::abort();
  auto back = updater::DecodeMinecraftClient(*text);
  if (!back || !(*back == v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = updater::DecodeMinecraftClient(input);
  if (decoded) checkRoundTrip(*decoded);

  // The bytes themselves as every kind of text field.
  size_t half = size / 2;
  checkRoundTrip({static_cast<int64_t>(size) - 64,
                  std::string(input.substr(0, half)),
                  std::string(input.substr(half)),
                  {std::string(input), ""}});
  return 0;
}
