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

// "yaml: line N: <problem>". N is the context mark's line, else the problem
// mark's; libyaml counts from 0, and only a scanner error's line is moved on
// by one. A mark on line 0 counts as none, and without a line the text is
// "yaml: <problem>".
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

// Composes the first document of a stream from libyaml's events: one step
// per kind of event, each adding its node below the innermost open
// collection.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::string_view input)
      : input_(input), store_(*doc_.storage_) {
    doc_.textSize_ = input.size();
  }

  base::Result<Document> Build() {
    if (!parser_.ok())
      return base::Error("yaml: unknown problem parsing YAML content");
    // libyaml wants a buffer even for no bytes.
    static const unsigned char kNoBytes[1] = {0};
    yaml_parser_set_input_string(
        parser_.get(),
        input_.empty() ? kNoBytes
                       : reinterpret_cast<const unsigned char*>(input_.data()),
        input_.size());

    auto started = startDocument();
    if (!started) return started.error();
    if (!*started) return std::move(doc_);  // no document
    do {
      Event ev;
      if (auto st = next(ev); !st) return st.error();
      if (auto st = onEvent(*ev); !st) return st.error();
    } while (!open_.empty());

    // The document's end belongs to it; what follows is not read.
    Event end;
    if (auto st = next(end); !st) return st.error();
    return std::move(doc_);
  }

 private:
  base::Status next(Event& ev) {
    if (!yaml_parser_parse(parser_.get(), ev.get()) ||
        parser_.get()->error != YAML_NO_ERROR) {
      return syntaxError(*parser_.get());
    }
    return base::Ok();
  }

  // Reads the stream's start and what follows it: true when a document
  // starts, false when the stream ends without one.
  base::Result<bool> startDocument() {
    Event stream;
    if (auto st = next(stream); !st) return st.error();
    Event first;
    if (auto st = next(first); !st) return st.error();
    return first->type != YAML_STREAM_END_EVENT;
  }

  base::Status onEvent(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_SCALAR_EVENT:
        onScalar(ev);
        return base::Ok();
      case YAML_ALIAS_EVENT:
        return onAlias(ev);
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        return onCollectionStart(ev);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) open_.pop_back();
        return base::Ok();
      default:
        return base::Error("yaml: unknown problem parsing YAML content");
    }
  }

  void onScalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    Node* n = add(ev, Kind::kScalar);
    n->value = store_.keep(reinterpret_cast<const char*>(s.value), s.length);
    n->style = styleOf(s.style);
    // Quoted and block scalars are strings; a plain "<<" is a merge key;
    // other plain scalars take the tag their text resolves to.
    std::string_view fallback = n->style != Style::kPlain ? "!!str"
                                : n->value == "<<"        ? "!!merge"
                                                          : std::string_view();
    n->tag = tagOr(s.tag, fallback.empty() ? PlainTag(n->value) : fallback);
    anchor(s.anchor, n);
  }

  base::Status onAlias(const yaml_event_t& ev) {
    std::string name = text(ev.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return base::Error("yaml: unknown anchor '" + name + "' referenced");
    }
    Node* n = add(ev, Kind::kAlias);
    n->value = store_.keep(it->first);
    n->alias = it->second;
    return base::Ok();
  }

  base::Status onCollectionStart(const yaml_event_t& ev) {
    bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      size_t line = ev.start_mark.line;
      std::string msg = "yaml: ";
      if (line != 0) msg += "line " + std::to_string(line + 1) + ": ";
      return base::Error(msg + "exceeded max depth of " +
                         std::to_string(kMaxDepth));
    }
    Node* n = add(ev, seq ? Kind::kSequence : Kind::kMapping);
    n->tag = seq ? tagOr(ev.data.sequence_start.tag, "!!seq")
                 : tagOr(ev.data.mapping_start.tag, "!!map");
    anchor(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor,
           n);
    open_.push_back(n);
    return base::Ok();
  }

  static Style styleOf(yaml_scalar_style_t style) {
    switch (style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return Style::kSingle;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        return Style::kDouble;
      case YAML_LITERAL_SCALAR_STYLE:
        return Style::kLiteral;
      case YAML_FOLDED_SCALAR_STYLE:
        return Style::kFolded;
      default:
        return Style::kPlain;
    }
  }

  // A new node, the root or the next item of the innermost open collection.
  Node* add(const yaml_event_t& ev, Kind kind) {
    Node* n = store_.newNode();
    n->kind = kind;
    n->line = static_cast<int>(ev.start_mark.line) + 1;
    if (open_.empty()) {
      doc_.root_ = n;
    } else {
      open_.back()->content.push_back(n);
    }
    return n;
  }

  std::string_view tagOr(const yaml_char_t* tag, std::string_view fallback) {
    std::string t = explicitTag(tag);
    return t.empty() ? fallback : store_.keep(t);
  }

  // A later anchor of the same name replaces an earlier one.
  void anchor(const yaml_char_t* name, const Node* n) {
    if (name != nullptr) anchors_[text(name)] = n;
  }

  std::string_view input_;
  Parser parser_;
  Document doc_;
  Document::Storage& store_;
  std::unordered_map<std::string, const Node*> anchors_;
  std::vector<Node*> open_;  // collections not yet closed
};

base::Result<Document> Parse(std::string_view input) {
  return DocumentBuilder(input).Build();
}

}  // namespace yaml
