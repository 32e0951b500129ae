// A release folder as `quelt-publish release` writes it: the version
// document and, beside it, the archive it names. The next release reads it
// back, and verify checks it, through the same reader.
#pragma once

#include <string>

#include "base/result.h"
#include "release/document.h"

namespace publish {

struct ReleaseFolder {
  release::MinecraftClient document;
  std::string archivePath;  // in the folder, under the address's file name
};

// <dir>/latest-version.yml
std::string DocumentPathIn(const std::string& dir);

// The folder's document decoded from its checked text (its signature, if
// any, already verified by the caller), every path in its files passing the
// entry-name rule, and where its archive lies. Fails with
//   <document path>: <what the decoder says>
//   <document path>: files lists "<path>", which <why>
//   address "<url>" does not end in a file name
base::Result<ReleaseFolder> ReadReleaseFolder(const std::string& dir,
                                              const std::string& checkedText);

}  // namespace publish
