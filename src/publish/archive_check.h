// The updater's check of an update archive, as quelt-publish verify runs it.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace publish {

struct ArchiveFacts {
  uint64_t entries = 0;
  uint64_t contentBytes = 0;  // unpacked
};

// Runs the updater's archive check (updater::CheckArchive, for a fresh game
// folder), then reads every entry's data as unpacking does (inflated and
// checked against size and CRC-32), writing nothing. Fails with the
// updater's error for the first problem, e.g. "zip: insecure file path" or
// "zip: checksum error".
base::Result<ArchiveFacts> CheckArchive(const std::string& path);

}  // namespace publish
