// The version document a release publishes.
#pragma once

#include <string>

#include "base/result.h"
#include "updater/version_record.h"

namespace publish {

// The record's four keys as the updater's encoder writes them, then sha256
// and size. Fails when the record has no Sha256 or Size.
base::Result<std::string> DocumentText(const updater::MinecraftClient& release);

}  // namespace publish
