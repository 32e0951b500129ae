// The updater version a Windows updater program carries: the string
// UpdaterVersion in the version information of its resources, as the
// project's build writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace publish {

// The whole number (1 or more) that UpdaterVersion holds in the PE image
// bytes. Fails with one of
//   updater <path> is not a Windows program
//   updater <path> has no UpdaterVersion in its version information
//   updater <path>: UpdaterVersion "<text>" is not a whole number above 0
base::Result<int64_t> UpdaterVersionOf(std::string_view image,
                                       const std::string& path);

}  // namespace publish
