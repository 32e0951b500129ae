// Free space on the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace platform::disk {

// The bytes this process may still write on the file system of path (an
// existing folder or file). Fails with "open path: <reason>".
base::Result<uint64_t> FreeBytes(const std::string& path);

}  // namespace platform::disk
