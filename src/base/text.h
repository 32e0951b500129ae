// Text helpers every module shares: UTF-8 decoding, ASCII case and white
// space, and the quoting of outside input (addresses, YAML keys) in error
// texts.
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
// The text with ASCII letters in lower case; other bytes as they are.
std::string Lower(std::string_view text);
// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either
// end.
std::string_view TrimSpace(std::string_view text);
// The text in double quotes: quotes and backslashes escaped, control and
// unprintable characters as \n, \x.., \u...., and bytes that are not UTF-8
// as \x...
std::string Quote(std::string_view text);

}  // namespace base::text
