// The checks of a release's archive file against its version document.
#pragma once

#include <string>

#include "base/result.h"
#include "release/archive_digest.h"
#include "release/document.h"

namespace publish {

// Reads the archive at path once, through the same check the download
// makes (release::ArchiveDigest): fails with its error, e.g.
//   archive "<path>": sha256 <hex> expected, <hex> received
base::Status CheckFileDigest(const std::string& path,
                             const release::MinecraftClient& document);
// The same for any file the document pins; what names it in the errors.
base::Status CheckFileDigest(const std::string& path,
                             const release::ExpectedArchive& expected,
                             const std::string& what);

// When the document gives directory_offset, directory_size and
// directory_sha256: those bytes of the archive have that SHA-256. Fails with
//   archive "<path>": directory_sha256 <hex> expected, <hex> received
//   archive "<path>": the central directory given lies outside the file
base::Status CheckDirectoryDigest(const std::string& path,
                                  const release::MinecraftClient& document);

}  // namespace publish
