// UTF-8 text: decoding and Go-style quoting, shared by the error texts that
// show outside input (addresses, YAML keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::text {

// The code point starting at text[at] and its length in bytes; 0 when the
// bytes there are not UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view text, size_t at, uint32_t& codePoint);
bool IsValidUtf8(std::string_view text);
// The text in double quotes as Go's %q writes it: quotes and backslashes
// escaped, control and unprintable characters as \n, \x.., \u...., and
// bytes that are not UTF-8 as \x...
std::string Quote(std::string_view text);

}  // namespace base::text
