// Composing nodes from libyaml's parser events.
#include <yaml.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "yaml/internal/resolve.h"
#include "yaml/yaml.h"

namespace yaml {
namespace {

class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
};

// "yaml: line N: <problem>", the line counted the way Go's YAML package
// counts it: a scanner's mark is 0-based, a parser's context mark is not
// moved on, and line "0" is left out.
base::Error syntaxError(const yaml_parser_t& p) {
  size_t line = 0;
  bool scanner = p.error == YAML_SCANNER_ERROR;
  if (p.context_mark.line != 0) {
    line = p.context_mark.line + (scanner ? 1 : 0);
  } else if (p.problem_mark.line != 0) {
    line = p.problem_mark.line + (scanner ? 1 : 0);
  }
  std::string msg = "yaml: ";
  if (line != 0) msg += "line " + std::to_string(line) + ": ";
  msg += p.problem != nullptr && *p.problem != '\0'
             ? p.problem
             : "unknown problem parsing YAML content";
  return base::Error(std::move(msg));
}

std::string text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : reinterpret_cast<const char*>(s);
}

// "tag:yaml.org,2002:str" is written "!!str"; other tags stay as they are.
std::string shortTag(std::string tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kPrefix)) tag.replace(0, kPrefix.size(), "!!");
  return tag;
}

// An explicit tag ("" when none; "!", non-specific, counts as none).
std::string explicitTag(const yaml_char_t* tag) {
  std::string t = text(tag);
  return t == "!" ? std::string() : shortTag(std::move(t));
}

}  // namespace

// Nodes and their texts in chunks, so that neither moves once made and a
// document of many small nodes costs few allocations.
struct Document::Storage {
  static constexpr size_t kNodesPerChunk = 1024;
  static constexpr size_t kTextChunk = 64 * 1024;

  Node* newNode() {
    if (nodesUsed == kNodesPerChunk) {
      nodes.push_back(std::make_unique<Node[]>(kNodesPerChunk));
      nodesUsed = 0;
    }
    return &nodes.back()[nodesUsed++];
  }

  std::string_view keep(const char* data, size_t size) {
    if (size == 0) return {};
    char* at;
    if (size > kTextChunk / 4) {  // a large text gets a block of its own
      texts.emplace_back(new char[size]);
      at = texts.back().get();
    } else {
      if (chunk == nullptr || textUsed + size > kTextChunk) {
        texts.emplace_back(new char[kTextChunk]);
        chunk = texts.back().get();
        textUsed = 0;
      }
      at = chunk + textUsed;
      textUsed += size;
    }
    std::memcpy(at, data, size);
    return {at, size};
  }
  std::string_view keep(std::string_view s) { return keep(s.data(), s.size()); }

  std::vector<std::unique_ptr<Node[]>> nodes;
  size_t nodesUsed = kNodesPerChunk;
  std::vector<std::unique_ptr<char[]>> texts;
  char* chunk = nullptr;  // the block that small texts go into
  size_t textUsed = 0;
};

Document::Document() : storage_(std::make_unique<Storage>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

base::Result<Document> Parse(std::string_view input) {
  Document doc;
  Document::Storage& store = *doc.storage_;
  doc.textSize_ = input.size();

  Parser parser;
  if (!parser.ok())
    return base::Error("yaml: unknown problem parsing YAML content");
  // libyaml wants a buffer even for no bytes.
  static const unsigned char kNoBytes[1] = {0};
  yaml_parser_set_input_string(
      parser.get(),
      input.empty() ? kNoBytes
                    : reinterpret_cast<const unsigned char*>(input.data()),
      input.size());

  auto next = [&](Event& ev) -> base::Status {
    if (!yaml_parser_parse(parser.get(), ev.get()) ||
        parser.get()->error != YAML_NO_ERROR) {
      return syntaxError(*parser.get());
    }
    return base::Ok();
  };

  {
    Event ev;
    if (auto st = next(ev); !st) return st.error();
  }
  {
    Event ev;
    if (auto st = next(ev); !st) return st.error();
    if (ev->type == YAML_STREAM_END_EVENT) return doc;  // no document
  }

  std::unordered_map<std::string, const Node*> anchors;
  std::vector<Node*> open;  // collections not yet closed
  auto add = [&](const yaml_event_t& ev, Kind kind) -> Node* {
    Node* n = store.newNode();
    n->kind = kind;
    n->line = static_cast<int>(ev.start_mark.line) + 1;
    if (open.empty()) {
      doc.root_ = n;
    } else {
      open.back()->content.push_back(n);
    }
    return n;
  };
  auto tagOr = [&](const yaml_char_t* tag, std::string_view fallback) {
    std::string t = explicitTag(tag);
    return t.empty() ? fallback : store.keep(t);
  };
  auto anchor = [&](const yaml_char_t* name, const Node* n) {
    if (name != nullptr) anchors[text(name)] = n;
  };

  do {
    Event ev;
    if (auto st = next(ev); !st) return st.error();
    switch (ev->type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = ev->data.scalar;
        Node* n = add(*ev, Kind::kScalar);
        n->value = store.keep(reinterpret_cast<const char*>(s.value), s.length);
        switch (s.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            n->style = Style::kSingle;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            n->style = Style::kDouble;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            n->style = Style::kLiteral;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            n->style = Style::kFolded;
            break;
          default:
            n->style = Style::kPlain;
            break;
        }
        std::string_view fallback = n->style != Style::kPlain ? "!!str"
                                    : n->value == "<<"        ? "!!merge"
                                                       : std::string_view();
        n->tag = tagOr(s.tag, fallback.empty() ? PlainTag(n->value) : fallback);
        anchor(s.anchor, n);
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = text(ev->data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return base::Error("yaml: unknown anchor '" + name + "' referenced");
        }
        Node* n = add(*ev, Kind::kAlias);
        n->value = store.keep(it->first);
        n->alias = it->second;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev->type == YAML_SEQUENCE_START_EVENT;
        if (open.size() >= static_cast<size_t>(kMaxDepth)) {
          size_t line = ev->start_mark.line;
          std::string msg = "yaml: ";
          if (line != 0) msg += "line " + std::to_string(line + 1) + ": ";
          return base::Error(msg + "exceeded max depth of " +
                             std::to_string(kMaxDepth));
        }
        Node* n = add(*ev, seq ? Kind::kSequence : Kind::kMapping);
        n->tag = seq ? tagOr(ev->data.sequence_start.tag, "!!seq")
                     : tagOr(ev->data.mapping_start.tag, "!!map");
        anchor(seq ? ev->data.sequence_start.anchor
                   : ev->data.mapping_start.anchor,
               n);
        open.push_back(n);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) open.pop_back();
        break;
      default:
        return base::Error("yaml: unknown problem parsing YAML content");
    }
  } while (!open.empty());

  // The document's end belongs to it; what follows is not read.
  Event end;
  if (auto st = next(end); !st) return st.error();
  return doc;
}

}  // namespace yaml
