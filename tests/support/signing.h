// Signed documents for the end-to-end tests: a test key's secret half, and a
// released document changed and signed again, as an attacker holding the
// key (or the author) would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/crypto.h"
#include "release/signature.h"
#include "support/tempdir.h"

namespace testsupport {

// The secret key in one of the build's test key files (tests/CMakeLists.txt).
inline std::string TestSecretKey(const std::string& keyFile) {
  std::string text = ReadFile(keyFile);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  auto key = crypto::Base64Decode(text);
  EXPECT_TRUE(key) << keyFile;
  return key ? *key : std::string();
}

// document without its signature line, changed by edit, signed with the
// key in keyFile.
inline std::string Resign(const std::string& document,
                          const std::string& keyFile,
                          const std::function<void(std::string&)>& edit) {
  std::string body = document;
  if (auto parts = release::SplitSignedDocument(document))
    body = std::string(parts->body);
  edit(body);
  return release::SignDocument(body, TestSecretKey(keyFile));
}

// Replaces the first "<key>: ..." line of a document's text.
inline void SetLine(std::string& text, const std::string& key,
                    const std::string& value) {
  const size_t at = text.find("\n" + key + ": ");
  ASSERT_NE(at, std::string::npos) << key << " in " << text;
  const size_t end = text.find('\n', at + 1);
  text.replace(at + 1, end - at - 1, key + ": " + value);
}

}  // namespace testsupport
