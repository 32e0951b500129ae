// YAML reading on libyaml, and scalar writing.
//
// Parse composes the first document of a stream into nodes (anchors shared,
// not copied). Decoder fills typed values from nodes: a value that does not
// fit adds a type error and decoding goes on; Finish reports them together
// as "yaml: unmarshal errors:\n  ...". Every other problem stops at once with
// an error beginning "yaml: ". Work through aliases is bounded by the size of
// the text, so no small document takes large time or memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"

namespace yaml {

inline constexpr int kMaxDepth = 10000;  // collections nested deeper fail

enum class Kind : uint8_t { kScalar, kSequence, kMapping, kAlias };
enum class Style : uint8_t { kPlain, kSingle, kDouble, kLiteral, kFolded };

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  int line = 0;                 // 1-based line where the node begins
  std::string_view tag;         // short form ("!!str", "!x"); a plain untagged
                                // scalar carries the tag it resolves to
  std::string_view value;       // scalar text; for an alias the anchor's name
  const Node* alias = nullptr;  // kAlias: the anchored node
  std::vector<const Node*> content;  // items; or keys and values alternating
};

// The nodes of a stream's first document; owns them and their texts.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const Node* root() const { return root_; }  // nullptr: no document at all
  size_t textSize() const { return textSize_; }

 private:
  friend class DocumentBuilder;  // parse.cpp: fills a new document
  struct Storage;
  Document();
  std::unique_ptr<Storage> storage_;
  const Node* root_ = nullptr;
  size_t textSize_ = 0;
};

// UTF-8, or UTF-16 after a byte-order mark. Later documents are not read.
base::Result<Document> Parse(std::string_view text);

class Decoder {
 public:
  explicit Decoder(const Document& doc);

  // Sets one field of a record from a value node.
  using SetField = std::function<base::Status(size_t field, const Node& value)>;
  // A mapping into a record with the named fields (typeName names it in
  // type errors). Unknown keys are passed over; merge keys ("<<") are
  // followed, keys written in a mapping winning over merged ones; a key
  // repeated in one mapping is a type error and none of its keys apply.
  // A null value leaves the record as it is.
  base::Status Record(const Node& node, std::string_view typeName,
                      std::span<const std::string_view> fields,
                      const SetField& set);
  // Into "int": a whole number in the signed 64-bit range, or a float
  // strictly inside it, truncated toward zero. Null leaves out unchanged.
  base::Status Int(const Node& node, int64_t& out);
  // The same, for a field that may be absent: null leaves out unchanged.
  base::Status Int(const Node& node, std::optional<int64_t>& out);
  // Into "string": any scalar's text as written ("!!binary" decoded). Null
  // leaves out unchanged.
  base::Status String(const Node& node, std::string& out);
  // Into "[]string": a sequence of texts, null items left out; null gives
  // an empty list.
  base::Status StringList(const Node& node, std::vector<std::string>& out);
  // The collected type errors as one error, or Ok.
  base::Status Finish() const;

 private:
  struct Frame;
  base::Status count();
  base::Status chargeBytes(size_t bytes);
  base::Status enterAlias(const Node& alias);
  void leaveAlias(const Node& alias);
  base::Status addError(std::string text);
  base::Status typeError(const Node& node, std::string_view into);
  base::Result<bool> noDuplicates(const Node& mapping);
  base::Result<bool> string(const Node& node, std::string& out);
  base::Status integer(const Node& node, int64_t& out, bool& assigned);
  base::Status recordNode(const Node& node, std::vector<Frame>& stack);
  base::Status mergedFromParent(const Node& parent);

  size_t aliasBudget_;
  size_t work_ = 0;        // decode steps, like a node visit
  size_t aliasWork_ = 0;   // those taken inside an alias
  size_t aliasBytes_ = 0;  // text copied or compared inside an alias
  int aliasDepth_ = 0;
  std::unordered_set<const Node*> activeAliases_;
  std::vector<std::string> errors_;
  // The record being decoded.
  std::string_view typeName_;
  std::span<const std::string_view> fields_;
  const SetField* set_ = nullptr;
  bool merging_ = false;
  std::vector<bool> mergedFields_;
};

// Appends text as a scalar value in block context: plain when it reads back
// as the same text, in double quotes when plain it would read as another
// kind (number, null, boolean, timestamp, yes/no, 1:20) or holds a line
// break, tab or unprintable character, in single quotes when YAML's syntax
// forbids it plain; text that is not UTF-8 as "!!binary <base64>".
void AppendScalar(std::string& out, std::string_view text);

}  // namespace yaml
