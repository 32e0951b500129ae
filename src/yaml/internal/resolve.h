// What a scalar stands for, shared by the YAML reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "yaml/yaml.h"

namespace yaml {

enum class ScalarKind : uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kFloat,
  kTimestamp,
  kString
};

struct Resolved {
  ScalarKind kind = ScalarKind::kString;
  std::string_view tag;  // the tag the scalar reads as ("!!int", "!x", ...)
  int64_t i = 0;         // kInt
  uint64_t u = 0;        // kUint: above the signed range
  double f = 0;          // kFloat
  bool binary = false;   // "!!binary": bytes holds the decoded text
  std::string bytes;
};

// The value of a scalar node under its tag. Fails with "yaml: cannot decode
// !!x `text` as a !!y" when an explicit tag demands a kind the text is not,
// and "yaml: !!binary value contains invalid base64 data".
base::Result<Resolved> ResolveScalar(const Node& node);

// The tag a plain untagged scalar reads as: "!!null", "!!bool", "!!int",
// "!!float", "!!timestamp" or "!!str".
std::string_view PlainTag(std::string_view text);
// True for a year-month-day date, alone or with a time.
bool IsTimestamp(std::string_view text);
std::string Base64Encode(std::string_view bytes);
// Line breaks are skipped; padding is required.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace yaml
