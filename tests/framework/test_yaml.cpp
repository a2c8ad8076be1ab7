/*
 * Tests the YAML reader, accessors and writer in three ways. Parsed trees are turned into one-line
 * pictures by Dump and compared with expected text. Rejected input is caught as EYamlParseError,
 * with its line and indent checked. Documents are built by hand through TBuilder, and their
 * GetText output is compared line by line. Parameterised suites hold table cases for trees,
 * errors, integer and boolean conversion and round trips, while stand-alone tests cover the
 * nesting limit, where comments go, node creation order, file loading and saving, and array
 * growth. Tests that touch files work in a TTempDir folder of their own.
 */
#include "framework/yaml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/logcapture.h"
#include "platform/folders.h"

namespace {

// A compact, unambiguous picture of a tree: scalars as p"..", s"..", d".."
// (plain, single-, double-quoted; bytes outside 0x20..0x7E as \xNN),
// mappings as {k: v, ...}, sequences as [v, ...]; an inline comment follows
// its value as ` <# note>`.
std::string Quote(const std::string& value) {
  // Bytes are taken as unsigned so that a byte such as 0xC3 prints as \xC3 through %02X; as a
  // plain signed char it would widen to a negative int and print many digits.
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) {
      // Eight bytes hold the four characters of \xNN plus the terminator with room to spare.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Renders a node and its children recursively. A null node gives "null", so a missing value shows
// up in the picture instead of being dereferenced.
std::string Dump(const TYamlNodeData* node) {
  if (!node) return "null";
  switch (node->Kind) {
    case nkScalar:
      // The style letter precedes the quoted value; for example, the single-quoted scalar it's is
      // shown as s"it's".
      return (node->Style == ssPlain ? "p" : node->Style == ssSingleQuoted ? "s" : "d") + Quote(node->Value);
    case nkMapping: {
      std::string out = "{";
      // Only the first EntryCount slots are read, because Entries can hold more slots than
      // entries, as ArraysGrowByDoublingFromEight shows.
      for (int32_t i = 0; i < node->EntryCount; ++i) {
        const TYamlMapEntry& e = node->Entries[i];
        if (i) out += ", ";
        // Keys are printed raw and unquoted, so a key that itself holds ": " appears as c: d: p""
        // in the QuotedKeys case.
        out += e.Key + ": " + Dump(e.ValueNode);
        // The stored inline comment includes its '#', so a note of "# note" prints as <# note>.
        if (!e.InlineComment.empty()) out += " <" + e.InlineComment + ">";
      }
      return out + "}";
    }
    case nkSequence: {
      std::string out = "[";
      for (int32_t i = 0; i < node->ItemCount; ++i) {
        const TYamlSeqItem& item = node->Items[i];
        if (i) out += ", ";
        out += Dump(item.Node);
        if (!item.InlineComment.empty()) out += " <" + item.InlineComment + ">";
      }
      return out + "]";
    }
  }
  // Reached only for a Kind outside the three handled values.
  return "?";
}

// Reaches the implementation fields behind a parsed document (comments, markers and the node
// list). The static_cast relies on the reference holding a TYamlDocImpl.
const TYamlDocImpl& Impl(const TYamlDocumentRef& doc) {
  return static_cast<const TYamlDocImpl&>(*doc);
}

// One reader case: Name becomes the test name suffix, Text is parsed, and Tree is the expected
// Dump of the root.
struct TTreeCase {
  const char* Name;
  std::string Text;
  std::string Tree;
};

class YamlReadTree : public ::testing::TestWithParam<TTreeCase> {};

// Empty or comment-only text is expected to give an empty mapping root, pictured as {}, never a
// null root.
TEST_P(YamlReadTree, GivesTree) {
  auto doc = TYamlDocument::Parse(GetParam().Text);
  EXPECT_EQ(Dump(doc->Root()), GetParam().Tree);
}

// Several cases pin down reading that ends early without an error: an over-indented line, or one
// between two indents, stops reading and drops the rest, and a second --- drops what follows it.
// Inside double quotes, backslash sequences are decoded, so the path case turns \n and \t into
// line feed and tab and drops the unknown \K; single-quoted and plain scalars keep backslashes.
// Names come from the lambda at the end, so each must be a unique valid test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlReadTree,
    ::testing::Values(
        TTreeCase{"Empty", "", "{}"}, TTreeCase{"OnlyComments", "# a\n\n  # b\n\n", "{}"},
        TTreeCase{"SequenceAtKeyIndent", "key:\n- a\n- b", R"({key: [p"a", p"b"]})"},
        TTreeCase{"EmptyThenSibling", "key:\nother: 1", R"({key: p"", other: p"1"})"},
        TTreeCase{"EmptyAtEnd", "key:", R"({key: p""})"},
        TTreeCase{"InlineComment", "key: value # note", R"({key: p"value" <# note>})"},
        TTreeCase{"LastHashWins", "key: a # b # c", R"({key: p"a # b" <# c>})"},
        TTreeCase{"HashWithoutBlank", "key: value#x", R"({key: p"value#x"})"},
        TTreeCase{"SingleQuotedEscapedQuote", "key: 'it''s' # c", R"({key: s"it's" <# c>})"},
        TTreeCase{"QuotedKeys", "'a b': 1\n'#k' : 'x'\n\"c: d\":\n'it''s':\n  - 'e:f': 2\n",
                  R"({a b: p"1", #k: s"x", c: d: p"", it's: [{e:f: p"2"}]})"},
        TTreeCase{"CommentRightAfterQuoteIsNot", "key: 'a'# c", R"({key: s"a"})"},
        TTreeCase{"TextAfterQuoteIgnored", "key: \"a\" b", R"({key: d"a"})"},
        TTreeCase{"TabEscape", "key: \"tab\\there\"", R"({key: d"tab\x09here"})"},
        TTreeCase{"UnicodeEscape", "key: \"\\u00e9\"", R"({key: d"\xC3\xA9"})"},
        TTreeCase{"BadHexDropsEscape", "key: \"\\uZZZZx\"", R"({key: d"x"})"},
        TTreeCase{"ShortHexKeepsDigits", "key: \"\\u12\"", R"({key: d"12"})"},
        TTreeCase{"EightDigitEscape", "key: \"\\U0001F600\"", R"({key: d"\xF0\x9F\x98\x80"})"},
        TTreeCase{"SurrogatePair", "key: \"\\uD83D\\uDE00\"", R"({key: d"\xF0\x9F\x98\x80"})"},
        TTreeCase{"LoneSurrogate", "key: \"\\uD800x\"", R"({key: d"\xEF\xBF\xBDx"})"},
        TTreeCase{"BeyondUnicode", "key: \"\\U00110000\"", R"({key: d"\xEF\xBF\xBD"})"},
        TTreeCase{"SimpleEscapes", "key: \"\\\"\\/\\\\\\a\\r\\n\"", R"({key: d""/\a\x0D\x0A"})"},
        TTreeCase{"FinalBackslashDropped", "key: \"abc\\", R"({key: d"abc"})"},
        TTreeCase{"Unterminated", "key: \"open", R"({key: d"open"})"},
        TTreeCase{"UnterminatedSingle", "key: 'open", R"({key: s"open"})"},
        TTreeCase{"WindowsPathDoubleQuoted", "key: \"C:\\Kasa\\new\\test\"",
                  R"({key: d"C:Kasa\x0Aew\x09est"})"},
        TTreeCase{"WindowsPathSingleQuoted", "key: 'C:\\Kasa\\new'", R"({key: s"C:\Kasa\new"})"},
        TTreeCase{"WindowsPathPlain", "key: C:\\Kasa\\new", R"({key: p"C:\Kasa\new"})"},
        TTreeCase{"Tag", "key: ! text", R"({key: p"text"})"}, TTreeCase{"BareTag", "key: !", R"({key: p""})"},
        TTreeCase{"OtherTagsStay", "key: !!str x", R"({key: p"!!str x"})"},
        TTreeCase{"TabIndentIsNoIndent", "main:\n\tport: 1", R"({main: p"", port: p"1"})"},
        TTreeCase{"DuplicateKeys", "port: 1\nport: 2", R"({port: p"1", port: p"2"})"},
        TTreeCase{"OverIndentedEndsReading", "main:\n  port: 1\n    logfile: x\n  whitelist: y\nother: 2",
                  R"({main: {port: p"1"}})"},
        TTreeCase{"BetweenIndentsEndsReading", "a:\n    b: 1\n  c: 2\nd: 3", R"({a: {b: p"1"}})"},
        TTreeCase{"FlowNested", "list: [a, [b, c], {d: e}] # note",
                  R"({list: [p"a", [p"b", p"c"], {d: p"e"}] <# note>})"},
        TTreeCase{"FlowEmptyItem", "list: [a,,b]", R"({list: [p"a", p"", p"b"]})"},
        TTreeCase{"FlowQuotedKey", "map: {a: 1, 'b c': [x]}", R"({map: {a: p"1", b c: [p"x"]}})"},
        TTreeCase{"FlowKeysWithoutValues", "map: {a, b}", R"({map: {a: p"", b: p""}})"},
        TTreeCase{"FlowTripleNesting", "k: [[[1]]]", R"({k: [[[p"1"]]]})"},
        TTreeCase{"FlowEmpty", "a: []\nb: {}", R"({a: [], b: {}})"},
        TTreeCase{"FlowQuotedItems", "k: [\"a,b\", 'c]d', \"\\t\"]", R"({k: [d"a,b", s"c]d", d"\x09"]})"},
        TTreeCase{"FlowUnterminated", "k: [a, {b: 1", R"({k: [p"a", {b: p"1"}]})"},
        TTreeCase{"FlowHashEndsCollection", "k: [a #b, c]", R"({k: [p"a"] <#b, c]>})"},
        TTreeCase{"FlowColonInSequenceEnds", "k: [a: b, c]", R"({k: [p"a"]})"},
        TTreeCase{"FlowWrongBracket", "k: {a: 1]}", R"({k: {a: p"1"}})"},
        TTreeCase{"FlowExtraBrace", "k: [{a: 1}}, b]", R"({k: [{a: p"1"}, p"b"]})"},
        TTreeCase{"FlowColonInScalar", "k: [a:b, http://x]", R"({k: [p"a:b", p"http://x"]})"},
        TTreeCase{"FlowTextAfterIgnored", "k: [a] b", R"({k: [p"a"]})"},
        TTreeCase{"ColonsInValueAndKey", "time: 12:30:00\na:b: c\nmy key: v",
                  R"({time: p"12:30:00", a:b: p"c", my key: p"v"})"},
        TTreeCase{"NestedMappings", "a:\n  b:\n    c: 1\n  d: 2\ne: 3",
                  R"({a: {b: {c: p"1"}, d: p"2"}, e: p"3"})"},
        TTreeCase{"RootSequence", "- a\n- b # c\n-\n- [x]", R"([p"a", p"b" <# c>, p"", [p"x"]])"},
        TTreeCase{"SequenceOfMappings", "- name: a\n  type: b\n- name: c",
                  R"([{name: p"a", type: p"b"}, {name: p"c"}])"},
        TTreeCase{"ItemContentColumn", "-   name: a\n    type: b", R"([{name: p"a", type: p"b"}])"},
        TTreeCase{"ItemKeyWithSequence", "- key:\n  - a\n  other: 1", R"([{key: [p"a"], other: p"1"}])"},
        TTreeCase{"ItemKeyWithFlow", "- key: [a, b] # c", R"([{key: [p"a", p"b"] <# c>}])"},
        TTreeCase{"ItemLineWithoutKeyDropped", "- name: a\n  junk\n  type: b", R"([{name: p"a"}])"},
        TTreeCase{"NestedSequence", "-\n  - a\n  - b\n- c", R"([[p"a", p"b"], p"c"])"},
        TTreeCase{"ItemBlockMapping", "-\n  a: 1\n  b: 2", R"([{a: p"1", b: p"2"}])"},
        TTreeCase{"DashWithoutBlankIsText", "k: -x\n", R"({k: p"-x"})"},
        TTreeCase{"LoneCrLineBreaks", "a: 1\rb: 2\r\nc: 3\n", R"({a: p"1", b: p"2", c: p"3"})"},
        TTreeCase{"RootAtIndent", "  a: 1\n  b: 2", R"({a: p"1", b: p"2"})"},
        TTreeCase{"ContentAfterSecondStart", "a: 1\n---\nb: 2", R"({a: p"1"})"},
        TTreeCase{"HashValueIsPlainText", "key: # note", R"({key: p"# note"})"},
        TTreeCase{"WorkedExample",
                  "# service settings\nmain:\n  port: 4600  # API port\n  whitelist: '127.0.0.1'\n\n"
                  "devices:\n- name: printer 1\n  type: printer\n",
                  R"({main: {port: p"4600" <# API port>, whitelist: s"127.0.0.1"}, )"
                  R"(devices: [{name: p"printer 1", type: p"printer"}]})"}),
    [](const auto& info) { return std::string(info.param.Name); });

// One rejected input, with the 1-based line and the indent the error must report; comment lines
// count toward the line number, as SingleScalarDocument shows.
struct TErrorCase {
  const char* Name;
  std::string Text;
  int32_t Line;
  int32_t Indent;
};

class YamlReadError : public ::testing::TestWithParam<TErrorCase> {};

// Parse must throw, and the message must always read Expected "key: value" at indent N. So every
// case here fails on a line that is not a key/value pair at that column. ClassName must name the
// exception class itself.
TEST_P(YamlReadError, RaisesWithLineAndIndent) {
  try {
    TYamlDocument::Parse(GetParam().Text);
    FAIL() << "no error";
  } catch (const EYamlParseError& e) {
    EXPECT_EQ(e.Message(), "Expected \"key: value\" at indent " + std::to_string(GetParam().Indent));
    EXPECT_EQ(e.Line, GetParam().Line);
    EXPECT_EQ(e.Indent, GetParam().Indent);
    EXPECT_STREQ(e.ClassName(), "EYamlParseError");
  }
}

// Refused inputs include quoted keys that are empty, unclosed, or lack ": ", a colon followed by a
// tab or by no blank, a lone scalar after comments, a dash item inside a mapping, a leading tag or
// &, and a --- with a trailing blank inside a block. Compare TabIndentIsNoIndent and
// HashWithoutBlank among the tree cases, which are accepted.
INSTANTIATE_TEST_SUITE_P(Cases, YamlReadError,
                         ::testing::Values(TErrorCase{"QuotedKeyNotClosed", "'key: 1", 1, 0},
                                           TErrorCase{"QuotedKeyWithoutColon", "a: 1\n'key' 1", 2, 0},
                                           TErrorCase{"QuotedKeyColonWithoutBlank", "'key':1", 1, 0},
                                           TErrorCase{"EmptyQuotedKey", "'': 1", 1, 0},
                                           TErrorCase{"NoBlankAfterColon", "key:1", 1, 0},
                                           TErrorCase{"TabAfterColon", "a: 1\nkey:\t1", 2, 0},
                                           TErrorCase{"SingleScalarDocument", "# c\nhello", 2, 0},
                                           TErrorCase{"ItemInMapping", "key: 1\n- a", 2, 0},
                                           TErrorCase{"NestedNoKey", "main:\n  port: 1\n  oops", 3, 2},
                                           TErrorCase{"EmptyKey", ": x", 1, 0},
                                           TErrorCase{"RefusedFirstByte", "a: 1\n&x: 2", 2, 0},
                                           TErrorCase{"TagFirst", "! a: 1", 1, 0},
                                           TErrorCase{"MarkerWithBlankInBlock", "a:\n  b: 1\n  --- ", 3, 2}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Builds a chain of keys, each indented two more columns than the last, ending in leaf: 1. For
// levels 2 the lines are k0:, two spaces and k1:, then four spaces and leaf: 1. Together with the
// root mapping, this nests levels + 1 mappings.
std::string NestedMappings(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += std::string(2 * i, ' ') + "k" + std::to_string(i) + ":\n";
  return text + std::string(2 * levels, ' ') + "leaf: 1\n";
}

// GCC 12 reports a false -Wrestrict inside std::string's operator+ on a
// temporary string when it optimises; the strings never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(YamlRead, NestingUpToTheLimitIsRead) {
  // The root mapping is one level, every "kN:" opens another.
  auto doc = TYamlDocument::Parse(NestedMappings(kYamlMaxDepth - 1));
  const TYamlNodeData* node = doc->Root();
  // YamlFind passes a null node through, so a broken chain ends as a null lookup here rather than
  // a crash inside the loop.
  for (int i = 0; i < kYamlMaxDepth - 1; ++i) node = YamlFind(node, "k" + std::to_string(i));
  EXPECT_EQ(YamlAsInteger(YamlFind(node, "leaf"), 0), 1);
  // The same limit for flow collections: kYamlMaxDepth - 1 open brackets under the root mapping.
  // The brackets are left unclosed, which the reader accepts, as FlowUnterminated shows.
  EXPECT_NO_THROW(TYamlDocument::Parse("k: " + std::string(kYamlMaxDepth - 1, '[')));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Four inputs that go past the limit: block mappings one level too deep, one bracket too many, a
// chain of 50000 flow mappings, and deeper and deeper sequence items. Each must end in the nesting
// error rather than parse.
TEST(YamlRead, DeeperNestingIsRefused) {
  for (const std::string& text : {NestedMappings(kYamlMaxDepth), "k: " + std::string(kYamlMaxDepth, '['),
                                  [] {
                                    std::string t = "k: ";
                                    for (int i = 0; i < 50000; ++i) t += "{a: ";
                                    return t;
                                  }(),
                                  [] {
                                    std::string t;
                                    // Each "- " line is indented two more columns than the one
                                    // before, so every item opens a further nested sequence; the
                                    // final line at column 400 sits inside the deepest one.
                                    for (int i = 0; i < 200; ++i) t += std::string(2 * i, ' ') + "- \n";
                                    return t + std::string(400, ' ') + "x: 1";
                                  }()}) {
    try {
      TYamlDocument::Parse(text);
      ADD_FAILURE() << "no error for " << text.substr(0, 40);
    } catch (const EYamlParseError& e) {
      // Only the message text is checked here, not the line or indent.
      EXPECT_NE(e.Message().find("Nesting deeper than 64 levels"), std::string::npos) << e.Message();
    }
  }
}

// Comments before the first entry, including those after ---, must become LeadingComments with
// their indentation kept and blank lines kept as empty strings. Comments after the last entry,
// including those after ..., become TrailingComments, and the final blank lines are dropped. The
// marker lines themselves are not stored as comments.
TEST(YamlRead, CommentsAndMarkers) {
  auto doc = TYamlDocument::Parse(
      "# lead\n\n---  \n  # after start\nmain:\n  # port note\n  port: 1\n  # dangling\nnext: 2\n"
      "# tail\n...\n# after end\n\n\n");
  const TYamlDocImpl& impl = Impl(doc);
  EXPECT_TRUE(impl.ExplicitStart);
  EXPECT_TRUE(impl.ExplicitEnd);
  EXPECT_EQ(impl.LeadingComments, (std::vector<std::string>{"# lead", "", "  # after start"}));
  EXPECT_EQ(impl.TrailingComments, (std::vector<std::string>{"# tail", "# after end"}));
  const TYamlNodeData* root = doc->Root();
  // Two entries, main and next; the comment lines do not add entries.
  ASSERT_EQ(YamlNodeCount(root), 2);
  EXPECT_EQ(YamlFind(root, "main")->Entries[0].Comments, (std::vector<std::string>{"  # port note"}));
  // A comment after the last entry of a nested mapping goes to the next entry outside.
  EXPECT_EQ(root->Entries[1].Comments, (std::vector<std::string>{"  # dangling"}));
}

// When the document ends inside a nested mapping, comments after its last entry go to no entry and
// become trailing; the trailing blank line is dropped. ExplicitEnd stays false without a ...
// marker.
TEST(YamlRead, CommentsAfterLastNestedEntryBecomeTrailing) {
  auto doc = TYamlDocument::Parse("main:\n  port: 1\n  # end\n\n");
  EXPECT_EQ(Impl(doc).TrailingComments, (std::vector<std::string>{"  # end"}));
  EXPECT_FALSE(Impl(doc).ExplicitEnd);
}

// A comment line belongs to the item after it whatever its column: "# about c" at column 0 and "
// # about d" at column 2 both attach to the following item.
TEST(YamlRead, CommentBeforeItemBelongsToItem) {
  auto doc = TYamlDocument::Parse("- name: a\n  type: b\n# about c\n- name: c\n  # about d\n- name: d\n");
  const TYamlNodeData* root = doc->Root();
  ASSERT_EQ(YamlNodeCount(root), 3);
  EXPECT_EQ(root->Items[1].Comments, (std::vector<std::string>{"# about c"}));
  EXPECT_EQ(root->Items[2].Comments, (std::vector<std::string>{"  # about d"}));
}

// The blank line and the comment sit between the last item of list and the key other. Both go to
// other's Comments, with the blank kept as an empty string.
TEST(YamlRead, CommentBeforeLineThatEndsSequenceGoesToNextEntry) {
  auto doc = TYamlDocument::Parse("list:\n- a\n\n# about other\nother: 1\n");
  EXPECT_EQ(doc->Root()->Entries[1].Comments, (std::vector<std::string>{"", "# about other"}));
}

TEST(YamlRead, DocumentBuiltInCreationOrder) {
  auto doc = TYamlDocument::Parse("a: 1\nb: [x]\n");
  const TYamlDocImpl& impl = Impl(doc);
  // Root, value 1, key a, sequence, x, key b.
  ASSERT_EQ(impl.Nodes.size(), 6u);
  EXPECT_EQ(impl.Nodes[0].get(), doc->Root());
  // Every node owned by the document points back at it through Doc.
  for (const auto& node : impl.Nodes) EXPECT_EQ(node->Doc, &impl);
  EXPECT_EQ(doc->Root()->Entries[0].KeyNode->Value, "a");
  // Each entry holds its value twice, in Pair and in ValueNode, and both must point to the same
  // node.
  EXPECT_EQ(doc->Root()->Entries[0].Pair.Value, doc->Root()->Entries[0].ValueNode);
}

// The file starts with a UTF-8 byte order mark and uses CRLF line ends; both must be read through
// for main.port to give 7. A missing file raises platform::EOSError rather than a parse error.
TEST(YamlRead, LoadFromFileSkipsByteOrderMark) {
  TTempDir dir;
  std::string path = dir.File("c.yaml");
  ASSERT_TRUE(platform::WriteFileAtomic(path, "\xEF\xBB\xBFmain:\r\n  port: 7\r\n"));
  auto doc = TYamlDocument::LoadFromFile(path);
  EXPECT_EQ(YamlAsInteger(YamlFind(YamlFind(doc->Root(), "main"), "port"), 0), 7);
  EXPECT_THROW(TYamlDocument::LoadFromFile(dir.File("missing.yaml")), platform::EOSError);
}

// --- Accessors

TEST(YamlAccessors, NullAndWrongKinds) {
  // The text holds port twice, so the root has five entries. Lookup takes the first match, as
  // YamlIndexOfKey giving 2 and the value "1" show, and key matching is case-sensitive.
  auto doc = TYamlDocument::Parse("map: {a: 1}\nseq: [x]\nport: 1\nport: 2\nempty:\n");
  const TYamlNodeData* root = doc->Root();
  const TYamlNodeData* map = YamlFind(root, "map");
  const TYamlNodeData* seq = YamlFind(root, "seq");
  EXPECT_EQ(YamlFind(nullptr, "main"), nullptr);
  EXPECT_EQ(YamlAsString(nullptr, "x"), "x");
  EXPECT_EQ(YamlAsString(YamlFind(root, "port"), "x"), "1");
  EXPECT_EQ(YamlIndexOfKey(root, "port"), 2);
  EXPECT_EQ(YamlIndexOfKey(root, "Port"), -1);
  EXPECT_EQ(YamlIndexOfKey(seq, "x"), -1);
  EXPECT_EQ(YamlFind(seq, "x"), nullptr);
  // Scalar accessors called on a mapping or a sequence return the default given.
  EXPECT_EQ(YamlAsString(map, "d"), "d");
  EXPECT_EQ(YamlAsString(seq, "d"), "d");
  EXPECT_EQ(YamlAsInteger(map, 5), 5);
  EXPECT_TRUE(YamlAsBoolean(seq, true));
  EXPECT_EQ(YamlNodeCount(root), 5);
  EXPECT_EQ(YamlNodeCount(seq), 1);
  EXPECT_EQ(YamlNodeCount(YamlFind(root, "port")), 0);
  EXPECT_EQ(YamlNodeCount(nullptr), 0);
  const TYamlNodeData* empty = YamlFind(root, "empty");
  ASSERT_NE(empty, nullptr);
  // An empty value reads as an empty string but is neither number nor boolean, so integer and
  // boolean conversion fall back to the default.
  EXPECT_EQ(YamlAsString(empty, "d"), "");
  EXPECT_EQ(YamlAsInteger(empty, 9), 9);
  EXPECT_FALSE(YamlAsBoolean(empty, false));
  EXPECT_TRUE(YamlAsBoolean(empty, true));

  // YamlMapPairAt and YamlSeqItemAt check both bounds and kind: index -1, an index equal to the
  // count, the wrong kind of node and null all give null.
  ASSERT_NE(YamlMapPairAt(root, 0), nullptr);
  EXPECT_EQ(YamlMapPairAt(root, 0)->Key->Value, "map");
  EXPECT_EQ(YamlMapPairAt(root, 0)->Value, map);
  EXPECT_EQ(YamlMapPairAt(root, 4)->Key->Value, "empty");
  EXPECT_EQ(YamlMapPairAt(root, YamlNodeCount(root)), nullptr);
  EXPECT_EQ(YamlMapPairAt(root, -1), nullptr);
  EXPECT_EQ(YamlMapPairAt(seq, 0), nullptr);
  EXPECT_EQ(YamlMapPairAt(nullptr, 0), nullptr);
  EXPECT_EQ(YamlAsString(YamlSeqItemAt(seq, 0), ""), "x");
  EXPECT_EQ(YamlSeqItemAt(seq, -1), nullptr);
  EXPECT_EQ(YamlSeqItemAt(seq, 1), nullptr);
  EXPECT_EQ(YamlSeqItemAt(map, 0), nullptr);
  EXPECT_EQ(YamlSeqItemAt(nullptr, 0), nullptr);
}

struct TConvertCase {
  std::string Line;  // "v: ..." read as a document
  int32_t Integer;   // with default -7
  // 2 means the value is not a boolean, so each default comes back unchanged.
  int Boolean;       // with default false: 0/1; 2 = the default (checked both ways)
};

class YamlConvert : public ::testing::TestWithParam<TConvertCase> {};

TEST_P(YamlConvert, IntegerAndBoolean) {
  auto doc = TYamlDocument::Parse(GetParam().Line);
  const TYamlNodeData* v = YamlFind(doc->Root(), "v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(YamlAsInteger(v, -7), GetParam().Integer);
  if (GetParam().Boolean == 2) {
    EXPECT_FALSE(YamlAsBoolean(v, false));
    EXPECT_TRUE(YamlAsBoolean(v, true));
  } else {
    // The opposite of the expected result is passed as the default, so a pass can only come from
    // reading the value itself.
    EXPECT_EQ(YamlAsBoolean(v, !GetParam().Boolean), GetParam().Boolean == 1);
  }
}

// Integers must be decimal, optionally signed, and fit in 32 bits. So 2147483648, 99999999999,
// 0x10, a lone minus and a leading blank all fall back to -7. Booleans accept yes, YES, True, no
// and FALSE, quoted or not, while on, off, 1, 0, yEs and a trailing blank are not booleans.
INSTANTIATE_TEST_SUITE_P(Cases, YamlConvert,
                         ::testing::Values(TConvertCase{"v: 4600", 4600, 2}, TConvertCase{"v: -1", -1, 2},
                                           TConvertCase{"v: +5", 5, 2}, TConvertCase{"v: 12a", -7, 2},
                                           TConvertCase{"v: ''", -7, 2},
                                           TConvertCase{"v: 99999999999", -7, 2},
                                           TConvertCase{"v: 2147483647", 2147483647, 2},
                                           TConvertCase{"v: -2147483648", INT32_MIN, 2},
                                           TConvertCase{"v: 2147483648", -7, 2}, TConvertCase{"v: -", -7, 2},
                                           TConvertCase{"v: 0x10", -7, 2}, TConvertCase{"v: ' 1'", -7, 2},
                                           TConvertCase{"v: yes", -7, 1}, TConvertCase{"v: YES", -7, 1},
                                           TConvertCase{"v: True", -7, 1}, TConvertCase{"v: 'true'", -7, 1},
                                           TConvertCase{"v: no", -7, 0}, TConvertCase{"v: FALSE", -7, 0},
                                           TConvertCase{"v: on", -7, 2}, TConvertCase{"v: off", -7, 2},
                                           TConvertCase{"v: 1", 1, 2}, TConvertCase{"v: 0", 0, 2},
                                           TConvertCase{"v: 'yes '", -7, 2}, TConvertCase{"v: yEs", -7, 2}));

// --- Writer

std::string Lines(std::initializer_list<std::string> lines) {
  // Ends every line with CRLF, the last one included, to match the line ends GetText writes.
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// Builds documents by hand. Every node is created by Doc, which owns it. Put adds an entry whose
// key node is a plain scalar holding the key text, with no leading comments.
struct TBuilder {
  std::shared_ptr<TYamlDocImpl> Doc = TYamlDocImpl::Create();
  TYamlNodeData* Scalar(std::string v, TYamlScalarStyle s = ssPlain) {
    return Doc->NewScalar(std::move(v), s);
  }
  TYamlNodeData* Map() { return Doc->NewNode(nkMapping); }
  TYamlNodeData* Seq() { return Doc->NewNode(nkSequence); }
  void Put(TYamlNodeData* map, const std::string& key, TYamlNodeData* value, std::string comment = {}) {
    // The empty braces are the leading comments; the last argument is the inline comment.
    AppendYamlEntry(map, key, Scalar(key), value, {}, std::move(comment));
  }
};

// Two spaces per level. A sequence under a key is indented below it, and a mapping inside a
// sequence starts on the dash line, with its later keys lined up after "- ".
TEST(YamlWrite, WorkedExample) {
  TBuilder b;
  TYamlNodeData* root = b.Doc->RootNode = b.Map();
  TYamlNodeData* main = b.Map();
  b.Put(main, "port", b.Scalar("4600"));
  b.Put(main, "logfile", b.Scalar("log.txt", ssSingleQuoted));
  b.Put(root, "main", main);
  TYamlNodeData* devices = b.Seq();
  TYamlNodeData* device = b.Map();
  b.Put(device, "name", b.Scalar("a"));
  b.Put(device, "type", b.Scalar("printer"));
  AppendYamlItem(devices, device);
  b.Put(root, "devices", devices);
  EXPECT_EQ(b.Doc->GetText(), Lines({"main:", "  port: 4600", "  logfile: 'log.txt'",
                                     "devices:", "  - name: a", "    type: printer"}));
}

TEST(YamlWrite, ScalarStyles) {
  TBuilder b;
  struct {
    std::string Value;
    TYamlScalarStyle Style;
    std::string Text;
  } cases[] = {
      {"\tA\x01\\", ssDoubleQuoted, "\"\\tA\\u0001\\\\\""},
      {"\x1B\x7F\n\r\"\xC3\xA9/", ssDoubleQuoted, "\"\\u001B\x7F\\n\\r\\\"\xC3\xA9/\""},
      {"it's", ssSingleQuoted, "'it''s'"},
      {"", ssSingleQuoted, "''"},
      {"a'b\"c # d", ssPlain, "a'b\"c # d"},
  };
  // YamlScalarText gives only the scalar's own text, with no key and no line end.
  for (const auto& c : cases) EXPECT_EQ(YamlScalarText(*b.Scalar(c.Value, c.Style)), c.Text);
}

// An empty scalar leaves a blank after the colon ("empty: "), while a null value leaves none
// ("null:"). Empty collections are written as {} and [], and inline comments follow after two
// spaces, on the key line for a non-empty collection. Leading comments are re-indented to the
// entry's column, and blank lines stay empty.
TEST(YamlWrite, EntryForms) {
  TBuilder b;
  TYamlNodeData* root = b.Doc->RootNode = b.Map();
  b.Put(root, "port", b.Scalar("4600"), "# note");
  b.Put(root, "empty", b.Scalar(""));
  b.Put(root, "null", nullptr);
  b.Put(root, "map", b.Map(), "# m");
  b.Put(root, "seq", b.Seq());
  TYamlNodeData* nested = b.Map();
  b.Put(nested, "x", b.Scalar("1"));
  b.Put(root, "nested", nested, "# n");
  TYamlNodeData* items = b.Seq();
  AppendYamlItem(items, b.Scalar("s"), {"", "  # item"}, "# c");
  // A null item and a nested sequence item each give a bare dash; the nested items follow on their
  // own lines, two columns further in.
  AppendYamlItem(items, nullptr);
  AppendYamlItem(items, b.Map());
  TYamlNodeData* inner = b.Seq();
  AppendYamlItem(inner, b.Scalar("i"));
  AppendYamlItem(items, inner);
  TYamlNodeData* itemMap = b.Map();
  TYamlNodeData* deep = b.Map();
  b.Put(deep, "d", b.Scalar("1"));
  TYamlNodeData* list = b.Seq();
  AppendYamlItem(list, b.Scalar("l"));
  b.Put(itemMap, "first", deep);
  // Called directly so that this entry gets a leading comment, which Put cannot give. Inside a
  // sequence item's mapping, the list under this key is written at the key's own column.
  AppendYamlEntry(itemMap, "list", b.Scalar("list"), list, {"# before list"});
  AppendYamlItem(items, itemMap);
  b.Put(root, "items", items);
  EXPECT_EQ(b.Doc->GetText(), Lines({"port: 4600  # note",
                                     "empty: ",
                                     "null:",
                                     "map: {}  # m",
                                     "seq: []",
                                     "nested:  # n",
                                     "  x: 1",
                                     "items:",
                                     "",
                                     "  # item",
                                     "  - s  # c",
                                     "  -",
                                     "  - {}",
                                     "  -",
                                     "    - i",
                                     "  - first:",
                                     "      d: 1",
                                     "    # before list",
                                     "    list:",
                                     "    - l"}));
}

// Leading comments come before the --- marker, and an empty mapping root adds no lines of its own.
// A scalar root is written alone on its line, trailing comments follow it, and ... closes the
// document. With no root, no comments and no markers, the text is empty.
TEST(YamlWrite, CommentsMarkersAndEmptyRoot) {
  TBuilder b;
  b.Doc->LeadingComments = {"# one", "", "  # two"};
  b.Doc->ExplicitStart = true;
  b.Doc->RootNode = b.Map();
  EXPECT_EQ(b.Doc->GetText(), Lines({"# one", "", "  # two", "---"}));
  b.Doc->TrailingComments = {"# end"};
  b.Doc->ExplicitEnd = true;
  b.Doc->RootNode = b.Scalar("x y", ssDoubleQuoted);
  EXPECT_EQ(b.Doc->GetText(), Lines({"# one", "", "  # two", "---", "\"x y\"", "# end", "..."}));
  b.Doc->RootNode = nullptr;
  b.Doc->LeadingComments.clear();
  b.Doc->TrailingComments.clear();
  b.Doc->ExplicitStart = b.Doc->ExplicitEnd = false;
  EXPECT_EQ(b.Doc->GetText(), "");
}

struct TRoundTripCase {
  const char* Name;
  std::string In;
  std::string Out;
};

class YamlRoundTrip : public ::testing::TestWithParam<TRoundTripCase> {};

TEST_P(YamlRoundTrip, WritesBack) {
  // The writer does not keep the source form. Flow collections come back as blocks, tags and key
  // quotes are dropped, escapes are written anew, and indentation becomes two spaces.
  EXPECT_EQ(TYamlDocument::Parse(GetParam().In)->GetText(), GetParam().Out);
}

// CommentsKept shows that comments after --- move ahead of it when written, since all leading
// comments precede the marker. The unknown \x escape loses its backslash on reading, so x41 comes
// back as plain text.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlRoundTrip,
    ::testing::Values(
        TRoundTripCase{"FlowBecomesBlock", "key: [a, b]", Lines({"key:", "  - a", "  - b"})},
        TRoundTripCase{"FlowMappingComment", "key: {a: 1} # c", Lines({"key:  # c", "  a: 1"})},
        TRoundTripCase{"TagGoneKeysUnquoted", "k: ! \"v\"\nm: {'q k': x}",
                       Lines({"k: \"v\"", "m:", "  q k: x"})},
        TRoundTripCase{"EscapedAnew", "k: \"\\x41\\u00e9\\/\\u0007\"", Lines({"k: \"x41\xC3\xA9/\\u0007\""})},
        TRoundTripCase{"CommentsKept",
                       "# lead\n---\n# after start\nmain:\n    # about port\n    port: 1  # p\n"
                       "list:\n- a # ia\n# about b\n- b\n# tail\n...\n",
                       Lines({"# lead", "# after start", "---", "main:", "  # about port", "  port: 1  # p",
                              "list:", "  - a  # ia", "  # about b", "  - b", "# tail", "..."})},
        TRoundTripCase{"SequenceOfMappings", "devices:\n- name: a # first\n  type: printer\n",
                       Lines({"devices:", "  - name: a  # first", "    type: printer"})},
        TRoundTripCase{"StableSecondTime",
                       "main:\n  port: 4600\n  logfile: 'log.txt'\ndevices:\n  - name: a\n",
                       Lines({"main:", "  port: 4600", "  logfile: 'log.txt'", "devices:", "  - name: a"})}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(YamlWrite, RoundTripIsStable) {
  std::string text =
      "# c\nmain:\n  # p\n  port: 1  # x\n  list:\n  - a\n  - {b: 1, c: [d]}\n  -\n    - e\ndevices:\n"
      "- name: a\n  props:\n    k: v\n  flags: [1, 2]\n";
  // The first write brings the text into the writer's form. A second parse and write must then
  // give the same text, and the same Dump tree as the original input.
  std::string once = TYamlDocument::Parse(text)->GetText();
  EXPECT_EQ(TYamlDocument::Parse(once)->GetText(), once);
  EXPECT_EQ(Dump(TYamlDocument::Parse(once)->Root()), Dump(TYamlDocument::Parse(text)->Root()));
}

// Saving must fully replace longer old content, write CRLF with no byte order mark, leave the file
// readable and writable by its owner only, and raise platform::EOSError when the folder does not
// exist.
TEST(YamlWrite, SaveToFileWritesCrLfWithoutBom) {
  TTempDir dir;
  std::string path = dir.File("out.yaml");
  ASSERT_TRUE(platform::WriteFileAtomic(path, "old content that is longer than the new one"));
  auto doc = TYamlDocument::Parse("a: 1\nb:\n  - x\n");
  doc->SaveToFile(path);
  std::string content;
  ASSERT_TRUE(platform::ReadFileText(path, content));
  EXPECT_EQ(content, "a: 1\r\nb:\r\n  - x\r\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(doc->SaveToFile(dir.File("no/such/folder/x.yaml")), platform::EOSError);
}

// GCC 12 reports a false -Wrestrict inside std::string's operator+ on a
// temporary string when it optimises; the strings never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Entries is sized ahead of EntryCount: room for eight on the first append, then doubled whenever
// full. So 9 entries need 16 slots and 17 need 32, and anything reading a node must go by
// EntryCount.
TEST(YamlModel, ArraysGrowByDoublingFromEight) {
  TBuilder b;
  TYamlNodeData* map = b.Map();
  std::vector<size_t> capacities;
  for (int i = 0; i < 17; ++i) {
    b.Put(map, "k" + std::to_string(i), b.Scalar("v"));
    capacities.push_back(map->Entries.size());
  }
  EXPECT_EQ(capacities.front(), 8u);
  EXPECT_EQ(capacities[7], 8u);
  EXPECT_EQ(capacities[8], 16u);
  EXPECT_EQ(capacities[16], 32u);
  EXPECT_EQ(map->EntryCount, 17);
  EXPECT_EQ(YamlFind(map, "k16")->Value, "v");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
