// Path joining and clean form, in a Windows and a POSIX flavour; both are
// built on every host so that one contract test covers the two.
//
// Clean: the shortest equivalent path by pure text processing. Separators
// collapse to one, "." elements vanish, ".." cancels the element before it
// (and is dropped right after a root), a trailing separator goes, and an
// empty result is ".". The Windows flavour reads "/" and "\" alike, keeps a
// volume name ("C:", "\\server\share") in front, and writes backslashes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base::path {

enum class Flavor { kPosix, kWindows };

#ifdef _WIN32
inline constexpr Flavor kNative = Flavor::kWindows;
#else
inline constexpr Flavor kNative = Flavor::kPosix;
#endif

std::string Clean(Flavor flavor, std::string_view path);
// Joins the non-empty elements with one separator and cleans the result; no
// separator goes after a bare drive ("C:" and "a" give "C:a"). All empty: "".
std::string Join(Flavor flavor, std::initializer_list<std::string_view> elems);
// Everything but the last element, cleaned ("." for a bare name).
std::string Dir(Flavor flavor, std::string_view path);
// Length of the leading volume name: "C:" or "\\server\share"; 0 on POSIX.
size_t VolumeNameLength(Flavor flavor, std::string_view path);
bool IsSeparator(Flavor flavor, char c);

inline std::string Clean(std::string_view p) { return Clean(kNative, p); }
inline std::string Join(std::initializer_list<std::string_view> elems) {
  return Join(kNative, elems);
}
inline std::string Dir(std::string_view p) { return Dir(kNative, p); }

}  // namespace base::path
