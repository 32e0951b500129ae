// Typed decoding of nodes into a struct's fields: a value of the wrong type
// is collected as a type error and decoding goes on; any other problem
// (aliasing limits, a bad merge) stops it.
#include <string>
#include <unordered_map>

#include "base/text.h"
#include "yaml/internal/resolve.h"
#include "yaml/yaml.h"

namespace yaml {
namespace {

// Decoding through aliases may cost this much plus kAliasBytesPerByte for
// every byte of the text (bytes copied or compared), and no more than the
// share of all decode steps that allowedAliasRatio gives: 99% of a small
// document's steps, falling to 10% of a large one's.
constexpr size_t kAliasBytesBase = size_t{1} << 20;
constexpr size_t kAliasBytesPerByte = 16;
constexpr size_t kPairsPerKey = 4;
constexpr size_t kPairsExtra = 64;

double allowedAliasRatio(size_t steps) {
  constexpr size_t kLow = 400000, kHigh = 4000000;
  if (steps <= kLow) return 0.99;
  if (steps >= kHigh) return 0.10;
  return 0.99 - 0.89 * (static_cast<double>(steps - kLow) /
                        static_cast<double>(kHigh - kLow));
}

base::Error excessiveAliasing() {
  return base::Error("yaml: document contains excessive aliasing");
}

base::Error wantMap() {
  return base::Error(
      "yaml: map merge requires map or sequence of maps as the value");
}

bool isMerge(const Node& n) {
  return n.kind == Kind::kScalar && n.value == "<<" &&
         (n.tag.empty() || n.tag == "!" || n.tag == "!!merge");
}

bool isMappingOrAliasToOne(const Node& n) {
  if (n.kind == Kind::kAlias) return n.alias->kind == Kind::kMapping;
  return n.kind == Kind::kMapping;
}

// Keys of one mapping are the same when kind and text match.
struct KeyHash {
  size_t operator()(const Node* n) const {
    return std::hash<std::string_view>()(n->value) ^
           static_cast<size_t>(n->kind);
  }
};
struct KeyEq {
  bool operator()(const Node* a, const Node* b) const {
    return a->kind == b->kind && a->value == b->value;
  }
};

}  // namespace

// One pending step of decoding a record; merges nest through aliases to any
// depth, so they run from an explicit stack rather than by recursion.
struct Decoder::Frame {
  enum Type { kNode, kLeaveAlias, kMerge, kMergeItem } type;
  const Node* node;
  const Node* merge = nullptr;  // kMerge: the value of the "<<" key
  size_t index = 0;             // kMergeItem: the next item
};

Decoder::Decoder(const Document& doc)
    : aliasBudget_(kAliasBytesBase + kAliasBytesPerByte * doc.textSize()) {}

base::Status Decoder::count() {
  ++work_;
  if (aliasDepth_ > 0) ++aliasWork_;
  if (aliasWork_ > 100 && work_ > 1000 &&
      static_cast<double>(aliasWork_) / static_cast<double>(work_) >
          allowedAliasRatio(work_)) {
    return excessiveAliasing();
  }
  return base::Ok();
}

base::Status Decoder::chargeBytes(size_t bytes) {
  if (aliasDepth_ == 0) return base::Ok();
  aliasBytes_ += bytes;
  if (aliasBytes_ > aliasBudget_) return excessiveAliasing();
  return base::Ok();
}

base::Status Decoder::enterAlias(const Node& alias) {
  if (!activeAliases_.insert(&alias).second) {
    return base::Error("yaml: anchor '" + std::string(alias.value) +
                       "' value contains itself");
  }
  ++aliasDepth_;
  return base::Ok();
}

void Decoder::leaveAlias(const Node& alias) {
  activeAliases_.erase(&alias);
  --aliasDepth_;
}

base::Status Decoder::addError(std::string text) {
  base::Status st = chargeBytes(text.size());
  errors_.push_back(std::move(text));
  return st;
}

base::Status Decoder::typeError(const Node& n, std::string_view into) {
  std::string msg = "line " + std::to_string(n.line) + ": cannot unmarshal ";
  msg += n.tag;
  if (n.tag != "!!seq" && n.tag != "!!map") {
    std::string_view v = n.value;
    msg += " `";
    if (v.size() > 10) {
      msg.append(v.substr(0, 7)).append("...");
    } else {
      msg.append(v);
    }
    msg += '`';
  }
  msg.append(" into ").append(into);
  return addError(std::move(msg));
}

// One type error for every two keys of the mapping with the same text. A key
// written n times makes n(n-1)/2 pairs, so the list is cut after
// kPairsPerKey per key (all pairs of up to 16 equal keys) to keep it in
// proportion to the text.
base::Result<bool> Decoder::noDuplicates(const Node& m) {
  size_t keys = m.content.size() / 2;
  if (keys < 2) return true;
  size_t bytes = keys;
  for (size_t i = 0; i < m.content.size(); i += 2)
    bytes += m.content[i]->value.size();
  if (auto st = chargeBytes(bytes); !st) return st.error();

  std::unordered_map<const Node*, std::vector<size_t>, KeyHash, KeyEq> groups;
  groups.reserve(keys);
  std::vector<size_t> rank(keys);  // position of each key within its group
  bool repeated = false;
  for (size_t k = 0; k < keys; ++k) {
    auto& g = groups[m.content[2 * k]];
    rank[k] = g.size();
    g.push_back(k);
    repeated |= g.size() > 1;
  }
  if (!repeated) return true;
  const size_t limit = kPairsPerKey * keys + kPairsExtra;
  size_t reported = 0;
  for (size_t k = 0; k < keys && reported < limit; ++k) {
    const Node& first = *m.content[2 * k];
    const auto& g = groups[&first];
    for (size_t r = rank[k] + 1; r < g.size() && reported < limit; ++r) {
      const Node& later = *m.content[2 * g[r]];
      auto st =
          addError("line " + std::to_string(later.line) + ": mapping key " +
                   base::text::Quote(later.value) +
                   " already defined at line " + std::to_string(first.line));
      if (!st) return st.error();
      ++reported;
    }
  }
  return false;
}

base::Status Decoder::Int(const Node& n, int64_t& out) {
  bool assigned = false;
  return integer(n, out, assigned);
}

base::Status Decoder::Int(const Node& n, std::optional<int64_t>& out) {
  int64_t value = 0;
  bool assigned = false;
  base::Status st = integer(n, value, assigned);
  if (assigned) out = value;
  return st;
}

base::Status Decoder::integer(const Node& n, int64_t& out, bool& assigned) {
  if (auto st = count(); !st) return st;
  switch (n.kind) {
    case Kind::kAlias: {
      if (auto st = enterAlias(n); !st) return st;
      base::Status st = integer(*n.alias, out, assigned);
      leaveAlias(n);
      return st;
    }
    case Kind::kScalar: {
      auto r = ResolveScalar(n);
      if (!r) return r.error();
      if (r->kind == ScalarKind::kNull) return base::Ok();
      if (r->kind == ScalarKind::kInt) {
        out = r->i;
        assigned = true;
        return base::Ok();
      }
      // Within the signed 64-bit range, truncated toward zero; the ends
      // themselves and anything beyond do not fit.
      if (r->kind == ScalarKind::kFloat && r->f > -0x1p63 && r->f < 0x1p63) {
        out = static_cast<int64_t>(r->f);
        assigned = true;
        return base::Ok();
      }
      return typeError(n, "int");
    }
    case Kind::kMapping: {
      auto unique = noDuplicates(n);
      if (!unique) return unique.error();
      return *unique ? typeError(n, "int") : base::Ok();
    }
    case Kind::kSequence:
      return typeError(n, "int");
  }
  return base::Ok();
}

base::Result<bool> Decoder::string(const Node& n, std::string& out) {
  if (auto st = count(); !st) return st.error();
  switch (n.kind) {
    case Kind::kAlias: {
      if (auto st = enterAlias(n); !st) return st.error();
      base::Result<bool> r = string(*n.alias, out);
      leaveAlias(n);
      return r;
    }
    case Kind::kScalar: {
      auto r = ResolveScalar(n);
      if (!r) return r.error();
      if (r->kind == ScalarKind::kNull) return false;
      std::string_view text = r->binary ? r->bytes : n.value;
      if (auto st = chargeBytes(text.size()); !st) return st.error();
      out = text;
      return true;
    }
    case Kind::kMapping: {
      auto unique = noDuplicates(n);
      if (!unique) return unique.error();
      if (*unique) {
        if (auto st = typeError(n, "string"); !st) return st.error();
      }
      return false;
    }
    case Kind::kSequence:
      if (auto st = typeError(n, "string"); !st) return st.error();
      return false;
  }
  return false;
}

base::Status Decoder::String(const Node& n, std::string& out) {
  auto r = string(n, out);
  if (!r) return r.error();
  return base::Ok();
}

base::Status Decoder::StringList(const Node& n, std::vector<std::string>& out) {
  if (auto st = count(); !st) return st;
  switch (n.kind) {
    case Kind::kAlias: {
      if (auto st = enterAlias(n); !st) return st;
      base::Status st = StringList(*n.alias, out);
      leaveAlias(n);
      return st;
    }
    case Kind::kScalar: {
      auto r = ResolveScalar(n);
      if (!r) return r.error();
      if (r->kind == ScalarKind::kNull) {
        out.clear();
        return base::Ok();
      }
      return typeError(n, "[]string");
    }
    case Kind::kMapping: {
      auto unique = noDuplicates(n);
      if (!unique) return unique.error();
      return *unique ? typeError(n, "[]string") : base::Ok();
    }
    case Kind::kSequence: {
      std::vector<std::string> items;
      items.reserve(n.content.size());
      for (const Node* item : n.content) {
        std::string s;
        auto ok = string(*item, s);
        if (!ok) return ok.error();
        if (*ok) items.push_back(std::move(s));
      }
      out = std::move(items);
      return base::Ok();
    }
  }
  return base::Ok();
}

base::Status Decoder::Record(const Node& node, std::string_view typeName,
                             std::span<const std::string_view> fields,
                             const SetField& set) {
  typeName_ = typeName;
  fields_ = fields;
  set_ = &set;
  merging_ = false;
  mergedFields_.assign(fields.size(), false);
  std::vector<Frame> stack{{Frame::kNode, &node}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    switch (f.type) {
      case Frame::kNode:
        if (auto st = recordNode(*f.node, stack); !st) return st;
        break;
      case Frame::kLeaveAlias:
        leaveAlias(*f.node);
        break;
      case Frame::kMerge:
        // The parent's own keys are remembered first, so they win.
        if (!merging_) {
          if (auto st = mergedFromParent(*f.node); !st) return st;
          merging_ = true;
        }
        if (f.merge->kind == Kind::kSequence) {
          stack.push_back({Frame::kMergeItem, f.merge});
        } else if (isMappingOrAliasToOne(*f.merge)) {
          stack.push_back({Frame::kNode, f.merge});
        } else {
          return wantMap();
        }
        break;
      case Frame::kMergeItem: {
        // Earlier items win over later ones: each is decoded in full first.
        if (f.index >= f.node->content.size()) break;
        const Node& item = *f.node->content[f.index];
        if (!isMappingOrAliasToOne(item)) return wantMap();
        stack.push_back({Frame::kMergeItem, f.node, nullptr, f.index + 1});
        stack.push_back({Frame::kNode, &item});
        break;
      }
    }
  }
  return base::Ok();
}

base::Status Decoder::recordNode(const Node& n, std::vector<Frame>& stack) {
  if (auto st = count(); !st) return st;
  switch (n.kind) {
    case Kind::kAlias:
      if (auto st = enterAlias(n); !st) return st;
      stack.push_back({Frame::kLeaveAlias, &n});
      stack.push_back({Frame::kNode, n.alias});
      return base::Ok();
    case Kind::kScalar: {
      auto r = ResolveScalar(n);
      if (!r) return r.error();
      return r->kind == ScalarKind::kNull ? base::Ok()
                                          : typeError(n, typeName_);
    }
    case Kind::kSequence:
      return typeError(n, typeName_);
    case Kind::kMapping:
      break;
  }
  auto unique = noDuplicates(n);
  if (!unique) return unique.error();
  if (!*unique) return base::Ok();

  std::vector<bool> done(fields_.size());
  const Node* merge = nullptr;
  for (size_t i = 0; i + 1 < n.content.size(); i += 2) {
    const Node& key = *n.content[i];
    if (isMerge(key)) {
      merge = n.content[i + 1];
      continue;
    }
    std::string name;
    auto ok = string(key, name);
    if (!ok) return ok.error();
    if (!*ok) continue;
    size_t field = 0;
    while (field < fields_.size() && fields_[field] != name) ++field;
    if (field == fields_.size()) continue;  // not a field: passed over
    if (merging_) {
      if (mergedFields_[field]) continue;
      mergedFields_[field] = true;
    }
    if (done[field]) {
      std::string msg = "line " + std::to_string(key.line) + ": field " + name +
                        " already set in type ";
      if (auto st = addError(msg.append(typeName_)); !st) return st;
      continue;
    }
    done[field] = true;
    if (auto st = (*set_)(field, *n.content[i + 1]); !st) return st;
  }
  if (merge != nullptr) stack.push_back({Frame::kMerge, &n, merge});
  return base::Ok();
}

// Marks the fields that the mapping holding the first merge key sets itself.
base::Status Decoder::mergedFromParent(const Node& parent) {
  for (size_t i = 0; i + 1 < parent.content.size(); i += 2) {
    const Node* key = parent.content[i];
    if (auto st = count(); !st) return st;
    const Node* alias = nullptr;
    if (key->kind == Kind::kAlias) {
      alias = key;
      if (auto st = enterAlias(*alias); !st) return st;
      key = alias->alias;
      if (auto st = count(); !st) return st;
    }
    base::Status st = base::Ok();
    // Only keys that read as text can name a field; others are skipped.
    if (key->kind == Kind::kScalar) {
      auto r = ResolveScalar(*key);
      if (!r) {
        st = r.error();
      } else if (r->kind == ScalarKind::kString) {
        std::string_view text = r->binary ? r->bytes : key->value;
        for (size_t f = 0; f < fields_.size(); ++f) {
          if (fields_[f] == text) mergedFields_[f] = true;
        }
      }
    }
    if (alias != nullptr) leaveAlias(*alias);
    if (!st) return st;
  }
  return base::Ok();
}

base::Status Decoder::Finish() const {
  if (errors_.empty()) return base::Ok();
  std::string msg = "yaml: unmarshal errors:";
  for (const std::string& e : errors_) msg.append("\n  ").append(e);
  return base::Error(std::move(msg));
}

}  // namespace yaml
