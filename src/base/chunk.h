// The size of the pieces data moves in between modules: HTTP body chunks,
// the download's write buffer, the unpacker's copy buffer and whole-file
// reads. One value, so that a piece handed on fills the next buffer exactly.
#pragma once

#include <cstddef>

namespace base {

inline constexpr size_t kChunkSize = 32 * 1024;

}  // namespace base
