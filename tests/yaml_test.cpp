// The YAML layer: composing, resolving, limits, typed decoding and scalar
// writing. The record built on it is tested in version_test.cpp.
#include "yaml/yaml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "yaml/internal/resolve.h"

namespace yaml {
namespace {

// Returns the message of a failed parse, or the fixed text "(no error)" when parsing succeeds. A
// case that unexpectedly parses then fails as a readable string mismatch, and the depth test can
// use the same helper to assert success.
std::string parseError(std::string_view text) {
  auto doc = Parse(text);
  return doc ? "(no error)" : doc.error().message();
}

TEST(YamlParse, SyntaxErrorsNameTheLineAsGoDoes) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"a: b: c", "yaml: mapping values are not allowed in this context"},
      {"v: [A,", "yaml: line 1: did not find expected node content"},
      {"v:\n- [A,", "yaml: line 2: did not find expected node content"},
      {"a:\n- b: *,",
       "yaml: line 2: did not find expected alphabetic or numeric character"},
      {"value: -",
       "yaml: block sequence entries are not allowed in this context"},
      {"a: 1\nb: 2\nc 2\nd: 3\n", "yaml: line 3: could not find expected ':'"},
      {"#\n-\n{", "yaml: line 3: could not find expected ':'"},
      // A parser's context line is 0-based: "line 1" for a key on line 2.
      {"version: 5\n]", "yaml: line 1: did not find expected key"},
      {"@x", "yaml: found character that cannot start any token"},
      {"a: \"\x01\"", "yaml: control characters are not allowed"},
      {"a: \xff", "yaml: invalid leading UTF-8 octet"},
      {"a: *b\n", "yaml: unknown anchor 'b' referenced"},
      {"b: *a\na: &a {c: 1}", "yaml: unknown anchor 'a' referenced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseError(c.text), c.error);
  }
}

// What follows the first document in each text is broken on purpose: stray brackets, a bad
// directive, an unclosed list. A parser that read past the end of the first document would report
// an error instead of returning the mapping.
TEST(YamlParse, OnlyTheFirstDocumentIsRead) {
  for (std::string text :
       {"a: 1\n---\n]]]", "a: 1\n...\n%BAD\n", "a: 1\n--- [\n"}) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_NE(doc->root(), nullptr);
    EXPECT_EQ(doc->root()->kind, Kind::kMapping);
  }
}

TEST(YamlParse, EmptyStreamsHaveNoRoot) {
  // The default string_view has a null data pointer, while "" has a valid pointer and zero length,
  // so both forms of empty input are tried. The last entry is a UTF-8 byte order mark with nothing
  // after it.
  const std::string_view empties[] = {std::string_view(), "", " \n\n  \r\n",
                                      "# only a comment\n", "\xef\xbb\xbf"};
  for (std::string_view text : empties) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->root(), nullptr);
  }
  // An explicit marker opens a document even with no content, so there is a root here and it is a
  // null scalar. Callers have to handle both this and the null pointer of an empty stream.
  auto marker = Parse("---\n");
  ASSERT_TRUE(marker);
  ASSERT_NE(marker->root(), nullptr);
  EXPECT_EQ(marker->root()->tag, "!!null");
}

TEST(YamlParse, NodesCarryTagsLinesAndSharedAnchors) {
  auto doc = Parse("a: &x 12\nb: *x\nc: 'q'\n\"<<\": !!str 1\n<<: !t {}\n");
  ASSERT_TRUE(doc) << doc.error().message();
  // A mapping's content is one flat list with keys at even indexes and their values at the
  // following odd ones, so five pairs give ten nodes.
  const auto& m = doc->root()->content;
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(m[1]->tag, "!!int");
  EXPECT_EQ(m[3]->kind, Kind::kAlias);
  // The alias refers to the very node that was anchored, compared here by pointer. Sharing keeps
  // the parsed tree small however often an anchor is used; the cost arises only when aliases are
  // followed in decoding.
  EXPECT_EQ(m[3]->alias, m[1]);
  EXPECT_EQ(m[3]->line, 2);
  EXPECT_EQ(m[5]->tag, "!!str");
  EXPECT_EQ(m[6]->tag, "!!str");  // a quoted "<<" is text
  EXPECT_EQ(m[7]->tag, "!!str");
  EXPECT_EQ(m[8]->tag, "!!merge");
  EXPECT_EQ(m[9]->tag, "!t");
}

// Builds that many empty lists inside one another: nested(3) gives "[[[]]]". The depth must not be
// negative, since the cast to size_t would turn it into a huge length.
std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

// The limit is inclusive: kMaxDepth levels parse and one more fails. In the last case the
// enclosing mapping uses up one level, so kMaxDepth brackets under "b" are already one too many.
TEST(YamlParse, DepthIsLimited) {
  EXPECT_EQ(parseError(nested(kMaxDepth)), "(no error)");
  EXPECT_EQ(parseError(nested(kMaxDepth + 1)),
            "yaml: exceeded max depth of 10000");
  EXPECT_EQ(parseError("a: 1\nb: " + nested(kMaxDepth)),
            "yaml: line 2: exceeded max depth of 10000");
}

TEST(YamlParse, ReadsUtf16AndLineEndings) {
  std::string le = "\xff\xfe", be = "\xfe\xff";
  for (char c : std::string("a: 1\r\nb: 2\rc: 3")) {
    // Each ASCII character becomes a two-byte unit by pairing it with a zero byte, placed after it
    // for little endian and before it for big endian. This works only while the sample text stays
    // ASCII.
    le += c, le += '\0';
    be += '\0', be += c;
  }
  for (const std::string& text : {le, be}) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    const auto& m = doc->root()->content;
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[4]->value, "c");
    EXPECT_EQ(m[5]->line, 3);
  }
}

// Several rows sit on a boundary. 18446744073709551615 is 2^64-1, the largest integer accepted,
// and one more becomes a float, as does one below the int64 minimum. "08" is no octal number and
// falls to float. 1e999 overflows and becomes text, yet 1e-999 stays a float. Dates are checked
// against the calendar, so February 29 passes in 2024 but not in 2023.
TEST(YamlResolve, PlainScalars) {
  struct Case {
    std::string_view text, tag;
  } cases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"null", "!!null"},
      {"Null", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      {"true", "!!bool"},
      {"False", "!!bool"},
      {"yes", "!!str"},
      {"on", "!!str"},
      {".inf", "!!float"},
      {"-.INF", "!!float"},
      {"+.Inf", "!!float"},
      {".NaN", "!!float"},
      {".nAn", "!!str"},
      {"12", "!!int"},
      {"0x1F", "!!int"},
      {"-0x1F", "!!int"},
      {"0o17", "!!int"},
      {"017", "!!int"},
      {"0b101", "!!int"},
      {"1_000", "!!int"},
      {"+12", "!!int"},
      {"08", "!!float"},
      {"0x", "!!str"},
      {"18446744073709551615", "!!int"},
      {"18446744073709551616", "!!float"},
      {"-9223372036854775809", "!!float"},
      {"1e3", "!!float"},
      {"1.", "!!float"},
      {".5", "!!float"},
      {".5e-3", "!!float"},
      {".", "!!str"},
      {"._5", "!!str"},
      {"1e999", "!!str"},
      {"1e-999", "!!float"},
      {"1.2.3", "!!str"},
      {"1:20", "!!str"},
      {"2024-04-18", "!!timestamp"},
      {"2024-4-8", "!!timestamp"},
      {"2024-02-30", "!!str"},
      {"2024-02-29", "!!timestamp"},
      {"2023-02-29", "!!str"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14T21:59:43Z", "!!timestamp"},
      {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-12-14  1:2:3", "!!timestamp"},
      {"2001-12-14T21:59:43", "!!str"},
      {"2001-12-14 24:00:00", "!!str"},
      {"12024-01-01", "!!str"},
      {"<<", "!!str"},
      {"-", "!!str"},
      {"+", "!!str"},
      {"é", "!!str"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // PlainTag gives "!!str" for "<<", although a parsed plain "<<" key is tagged "!!merge". The
    // merge tag is thus decided outside this function, which must not start returning it.
    EXPECT_EQ(PlainTag(c.text), c.tag);
  }
}

TEST(YamlResolve, ExplicitTags) {
  struct Case {
    std::string tag, value, error;
    // The default serves the rows that expect an error; the loop leaves those before it looks at
    // the kind.
    ScalarKind kind = ScalarKind::kString;
  } cases[] = {
      {"!!int", "0x10", "", ScalarKind::kInt},
      {"!!float", "12", "", ScalarKind::kFloat},
      {"!!float", "'x'", "yaml: cannot decode !!str `'x'` as a !!float"},
      {"!!int", "2024-01-01",
       "yaml: cannot decode !!str `2024-01-01` as a !!int"},
      {"!!timestamp", "12", "yaml: cannot decode !!int `12` as a !!timestamp"},
      {"!!float", "18446744073709551615",
       "yaml: cannot decode !!int `18446744073709551615` as a !!float"},
      {"!!null", "x", "yaml: cannot decode !!str `x` as a !!null"},
      {"!!bool", "yes", "yaml: cannot decode !!str `yes` as a !!bool"},
      {"!!null", "", "", ScalarKind::kNull},
      {"!x", "12", "", ScalarKind::kString},
      {"!!binary", "aGk=\n", "", ScalarKind::kString},
      {"!!binary", "aGk", "yaml: !!binary value contains invalid base64 data"},
      {"!!binary", "aG=k", "yaml: !!binary value contains invalid base64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.value);
    // The node is filled by hand with only a tag and a value, so no parser has stripped anything:
    // in the row with 'x' the quote characters are part of the value. An empty error string marks
    // a row that must succeed.
    Node n;
    n.tag = c.tag;
    n.value = c.value;
    auto r = ResolveScalar(n);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
  }
}

TEST(YamlResolve, Base64) {
  // Lengths of zero to three bytes go through each padding form: "h" needs two "=", "hi" needs
  // one, and "hi!" needs none.
  for (std::string bytes : {"", "h", "hi", "hi!", "\xff\x00\x80 x"}) {
    SCOPED_TRACE(bytes);
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(Base64Encode("hi!?"), "aGkhPw==");
  // Line breaks are skipped even in the middle of a group of four, as long encoded values are
  // often wrapped.
  EXPECT_EQ(Base64Decode("aG\r\nkh\nPw=="), "hi!?");
  // These fail for different reasons: incomplete groups, too much or misplaced padding, data after
  // the padding, and a character outside the alphabet. A space is refused too, unlike a line
  // break.
  for (std::string bad :
       {"a", "aGk", "a===", "aG==aG==", "aGk*", "aGk =", "=aGk"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

// A record of one int field "n" and one list "l", as a caller would decode.
struct Fields {
  // Stays 0 when the document does not set "n"; the merge cases depend on that default.
  int64_t n = 0;
  std::vector<std::string> l;
};

// Runs the whole path a caller would take: parse, walk the root as a record, then finish the
// decoder. The first failure is returned and the partly filled record is dropped.
base::Result<Fields> decode(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return doc.error();
  Fields f;
  // An empty stream has no root, so this check must come before the dereference below. Such input
  // decodes to a record of defaults, not to an error.
  if (doc->root() == nullptr) return f;
  Decoder d(*doc);
  // The position in this array is the field number handed to the callback, so 0 is "n" and 1 is
  // "l". Reordering or adding names means changing the callback too, which decodes every number
  // other than 0 as a string list.
  static constexpr std::string_view kNames[] = {"n", "l"};
  // The name "T" is what appears in messages such as "field n already set in type T", which the
  // merge cases compare literally.
  auto st = d.Record(*doc->root(), "T", kNames,
                     [&](size_t field, const Node& v) -> base::Status {
                       return field == 0 ? d.Int(v, f.n) : d.StringList(v, f.l);
                     });
  if (!st) return st.error();
  // Finish can fail on its own after Record has succeeded, so both results have to be checked.
  if (auto fin = d.Finish(); !fin) return fin.error();
  return f;
}

// Builds a chain of anchors in which each level merges the one before it width times. With width 2
// and one level over "{n: 7}" it gives "a0: &a0 {n: 7}" and "a1: &a1 {<<: [*a0, *a0]}". Following
// the last anchor would reach width^levels leaves, though the text grows only by width per level.
std::string laughs(std::string_view leaf, int width, int levels) {
  std::string out = "a0: &a0 " + std::string(leaf) + "\n";
  for (int i = 1; i <= levels; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: [";
    for (int k = 0; k < width; ++k) out += (k ? ", " : "") + prev;
    out += "]}\n";
  }
  return out;
}

TEST(YamlDecoder, AliasExpansionIsBounded) {
  // Ten levels of ten merges each: 10^10 mappings if expanded.
  std::string bomb = laughs("{n: 1, l: [x]}", 10, 10) + "<<: *a10\n";
  // The error text alone would not show that decoding stopped early; it could also come after most
  // of the expansion. The time limit covers that, using a clock that is not affected by wall clock
  // changes.
  auto start = std::chrono::steady_clock::now();
  auto r = decode(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "yaml: document contains excessive aliasing");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The same anchors left unused cost nothing; a modest merge chain is fine.
  EXPECT_TRUE(decode(laughs("{n: 1}", 10, 10) + "n: 2\n"));
  // Two merges over five levels reach 2^5 = 32 copies of the leaf, which has to stay within the
  // bound.
  auto modest = decode(laughs("{n: 7}", 2, 5) + "<<: *a5\n");
  ASSERT_TRUE(modest) << modest.error().message();
  EXPECT_EQ(modest->n, 7);

  // A long text repeated through aliases counts by its bytes.
  std::string big = "s: &s " + std::string(100000, 'x') + "\nl: [*s";
  // With the first one this makes 2001 aliases to 100,000 bytes, so about 200 million bytes from a
  // text of roughly 108,000. A bound that counted only nodes would see little more than 2000 and
  // let it through.
  for (int i = 0; i < 2000; ++i) big += ", *s";
  big += "]\n";
  auto copies = decode(big);
  ASSERT_FALSE(copies);
  EXPECT_EQ(copies.error().message(),
            "yaml: document contains excessive aliasing");
}

// The rows fix who wins: a key written in the mapping beats a merged one, and an earlier map in a
// merge list beats a later one, even if its value comes through a nested merge. A repeated literal
// key is reported as a duplicate, while a repeat through an alias key is reported as a field set
// twice.
TEST(YamlDecoder, MergeKeys) {
  struct Case {
    std::string text;
    int64_t n;
    std::vector<std::string> l;
    std::string error;
  } cases[] = {
      {"b: &b {n: 1, l: [x]}\n<<: *b\nn: 2", 2, {"x"}, ""},
      {"<<: [{n: 1}, {n: 3, l: [y]}]", 1, {"y"}, ""},
      {"<<: {<<: {n: 5}, l: []}", 5, {}, ""},
      {"<<: [{<<: {l: [deep]}}, {l: [late]}]", 0, {"deep"}, ""},
      {"!!merge <<: {n: 4}", 4, {}, ""},
      {"'<<': {n: 4}", 0, {}, ""},
      {"<<: 5",
       0,
       {},
       "yaml: map merge requires map or sequence of maps as the value"},
      {"x: &x [1]\n<<: [*x]",
       0,
       {},
       "yaml: map merge requires map or sequence of maps as the value"},
      {"<<: [{n: 1}, 2]",
       0,
       {},
       "yaml: map merge requires map or sequence of maps as the value"},
      {"&a {<<: *a}", 0, {}, "yaml: anchor 'a' value contains itself"},
      {"&a {l: [1], <<: [{<<: *a}]}",
       0,
       {},
       "yaml: anchor 'a' value contains itself"},
      {"&k n: 1\n*k : 2",
       0,
       {},
       "yaml: unmarshal errors:\n  line 2: field n already set in type T"},
      {"n: 1\nn: 2\nn: 3",
       0,
       {},
       "yaml: unmarshal errors:\n  line 2: mapping key \"n\" already defined "
       "at line 1"
       "\n  line 3: mapping key \"n\" already defined at line 1"
       "\n  line 3: mapping key \"n\" already defined at line 2"},
      {"\"a\\tb\\x01\\u00e9\\u00a0\": 1\n\"a\\tb\\x01é\\xa0\": 2",
       0,
       {},
       "yaml: unmarshal errors:\n  line 2: mapping key \"a\\tb\\x01é\\u00a0\" "
       "already defined at line 1"},
      // A key that is a collection beside a merge is a type error, no more.
      {"? [a]\n: 1\n<<: {n: 3}",
       0,
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"{[a]: 1, [b]: 2}",
       0,
       {},
       "yaml: unmarshal errors:\n  line 1: mapping key \"\" already defined at "
       "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode(c.text);
    // Rows with an error stop here, so their n and l are only placeholders and are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->n, c.n);
    EXPECT_EQ(r->l, c.l);
  }
}

TEST(YamlDecoder, RepeatedKeysReportedInProportion) {
  auto lines = [](const std::string& text) {
    auto r = decode(text);
    // This has to be EXPECT, since a failing ASSERT returns without a value and the lambda returns
    // a count. If decoding did succeed, the empty string below keeps error() from being called.
    EXPECT_FALSE(r);
    size_t n = 0;
    // Each reported problem starts on a new line after the heading, so the number of newlines is
    // the number of reports.
    for (char c : r ? std::string() : r.error().message()) n += c == '\n';
    return n;
  };
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "n: 1\n";
  // Sixteen equal keys form 16 * 15 / 2 = 120 pairs. The formula used for the larger case would
  // allow 4 * 16 + 64 = 128, so none need to be cut.
  EXPECT_EQ(lines(sixteen), 120u);  // every pair
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "n: 1\n";
  EXPECT_EQ(lines(many), 4u * 3000 + 64);  // not all 4.5 million pairs
}

// The rows show an order of preference. Text that plain style would keep stays plain. Text that
// could be read as another type gets double quotes, including "yes" and "1:20", which PlainTag
// calls strings but YAML 1.1 readers may not. Text that clashes with syntax gets single quotes,
// with inner ones doubled. Control characters force double quotes with escapes, and bytes that are
// not valid UTF-8, such as an encoded surrogate, become !!binary.
TEST(YamlEmit, QuotesOnlyWhatPlainWouldChange) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"update.zip", "update.zip"},
      {"mods/a b.jar", "mods/a b.jar"},
      {"it's", "it's"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"-x", "-x"},
      {"<<", "<<"},
      {"é😀\u00a0x", "é😀\u00a0x"},
      {"", "\"\""},
      {"47.2", "\"47.2\""},
      {"~", "\"~\""},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"1:20", "\"1:20\""},
      {"-1:2:3.5", "\"-1:2:3.5\""},
      {"2024-04-18", "\"2024-04-18\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"a: b", "'a: b'"},
      {"a:", "'a:'"},
      {"#x", "'#x'"},
      {"a #x", "'a #x'"},
      {" a", "' a'"},
      {"a ", "'a '"},
      {"'q'", "'''q'''"},
      {"[a]", "'[a]'"},
      {"*a", "'*a'"},
      {"---x", "'---x'"},
      {"? x", "'? x'"},
      {"a\tb", "\"a\\tb\""},
      {"a\nb\r", "\"a\\nb\\r\""},
      {"\"\\", "'\"\\'"},
      {" \"\\\t", "\" \\\"\\\\\\t\""},
      {std::string("\0\x1b\x7f", 3), "\"\\0\\e\\x7F\""},
      {"\u0085\u2028\u2029\ufeff", "\"\\N\\L\\P\\uFEFF\""},
      {"\xff\xfe", "!!binary //4="},
      {"\xed\xa0\x80", "!!binary 7aCA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // AppendScalar adds to the string it is given, so each case needs a fresh one for the
    // comparison to hold.
    std::string out;
    AppendScalar(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

}  // namespace
}  // namespace yaml
