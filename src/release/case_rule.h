// The one rule for letter case that the release format and the Windows
// updater share: two names are the same name when their simple upper-case
// forms (Unicode's one-to-one mappings) match code point by code point, as
// NTFS compares names. So "µ" and "μ", "ſ" and "s" are one name, "ł" and
// "Ń" two. NTFS maps one UTF-16 unit at a time, so a character beyond the
// Basic Multilingual Plane is only ever equal to itself. The mappings are
// generated from the Unicode Character Database by make_case_table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace release {

// The simple upper-case mapping of one code point; the code point itself
// when it has none.
uint32_t UpperRune(uint32_t rune);
// The text with every code point mapped; bytes that are not UTF-8 as they
// are. Two names are the same name exactly when these are equal.
std::string UpperCase(std::string_view text);
// UpperCase(a) == UpperCase(b), without a copy of either.
bool SameIgnoringCase(std::string_view a, std::string_view b);
// A hash of UpperCase(text), without the copy.
size_t HashIgnoringCase(std::string_view text);

}  // namespace release
