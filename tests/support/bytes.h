// Contents for test files and archive entries, the same bytes on every run:
// noise that deflate cannot shrink, letters that it shrinks some, and
// config-like text that it shrinks much.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace testsupport {

// size pseudo-random bytes drawn from seed.
inline std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// size pseudo-random letters drawn from seed, each one of the first
// alphabet letters from 'a'.
inline std::string Letters(size_t size, unsigned seed, unsigned alphabet) {
  std::mt19937 random(seed);
  std::string letters(size, '\0');
  for (char& c : letters) c = static_cast<char>('a' + random() % alphabet);
  return letters;
}

// Numbered config lines, cut at size bytes.
inline std::string Text(size_t size) {
  std::string text;
  while (text.size() < size)
    text += "render.chunk_limit = " + std::to_string(text.size()) + "\n";
  text.resize(size);
  return text;
}

}  // namespace testsupport
