// The reader of the YAML subset: block and flow collections, the three scalar
// styles and the comments kept with the entries they stand before.
#include "framework/yaml.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/asciitext.h"
#include "platform/cp1251.h"
#include "platform/trustedfile.h"

namespace {

using platform::Trim;
using platform::TrimLeft;
using platform::TrimRight;

// True only for a non-empty view whose first byte is c, so callers need no separate size check.
bool StartsWith(std::string_view s, char c) {
  return !s.empty() && s.front() == c;
}

// Value of one hexadecimal digit in either case; -1 marks any other byte, which HexNumber passes
// on.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at text[pos]; -1 when one is not a digit.
int64_t HexNumber(std::string_view text, size_t pos, size_t digits) {
  // Callers check that `digits` bytes exist from pos on; here each byte is only tested for being a
  // digit.
  int64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = HexValue(text[pos + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// Encodes one code point in 1 to 4 bytes by its range; for example U+00E9 falls below 0x800 and
// gives the two bytes 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacementChar = 0xFFFD;

bool IsHighSurrogate(int64_t cp) {
  return cp >= 0xD800 && cp <= 0xDBFF;
}
bool IsLowSurrogate(int64_t cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

// Escapes that stand for no character (a lone surrogate half, a code point above
// 0x10FFFF) give U+FFFD, so that the value stays valid UTF-8; a high and a low
// half written as two "\u" escapes make the one character they encode.
std::string UnescapeDoubleQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // The loop only reaches here on a backslash, so i + 1 past the end means the text ends in it.
    if (i + 1 >= text.size()) break;  // a final backslash is dropped
    char e = text[i + 1];
    switch (e) {
      case '"':
      case '/':
      case '\\':
        out += e;
        i += 2;
        break;
      case 'n':
        out += '\n';
        i += 2;
        break;
      case 'r':
        out += '\r';
        i += 2;
        break;
      case 't':
        out += '\t';
        i += 2;
        break;
      case 'u':
      case 'U': {
        size_t digits = e == 'u' ? 4 : 8;
        if (text.size() - (i + 2) < digits) {
          i += 2;  // too short: the following bytes are ordinary text
          break;
        }
        int64_t cp = HexNumber(text, i + 2, digits);
        i += 2 + digits;
        if (cp < 0) break;  // not hexadecimal: the whole escape is dropped
        if (IsHighSurrogate(cp) && e == 'u' && text.size() - i >= 6 && text[i] == '\\' &&
            text[i + 1] == 'u') {
          int64_t low = HexNumber(text, i + 2, 4);
          if (IsLowSurrogate(low)) {
            // HexNumber returns -1 for a non-hex low half, which IsLowSurrogate rejects, so the
            // high half then falls through to U+FFFD.
            AppendUtf8(out, static_cast<uint32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
            i += 6;
            break;
          }
        }
        if (IsHighSurrogate(cp) || IsLowSurrogate(cp) || cp > 0x10FFFF) cp = kReplacementChar;
        AppendUtf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default:
        out += e;  // an unknown escape keeps its byte
        i += 2;
        break;
    }
  }
  return out;
}

// Inside single quotes the only escape is a doubled quote: "it''s" gives "it's", the second quote
// of each pair being skipped.
std::string UnquoteSingle(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return out;
}

struct TInlineSplit {
  std::string_view Text;
  std::string_view Comment;
};

// The last "#" with a blank right before it starts the comment.
TInlineSplit SplitInlineComment(std::string_view text) {
  // Walks from the last byte down to index 1, so the last qualifying "#" wins: "a # b # c" splits
  // into "a # b" and "# c"; a "#" at index 0 is never taken.
  for (size_t i = text.size(); i-- > 1;) {
    if (text[i] == '#' && text[i - 1] == ' ')
      return {TrimRight(text.substr(0, i - 1)), TrimRight(text.substr(i))};
  }
  return {text, {}};
}

// Position just past the closing double quote (text.size() when none closes);
// `end` receives the position of the closing quote.
size_t ScanDoubleQuoted(std::string_view text, size_t open, size_t& end) {
  // A backslash skips the byte after it, so an escaped quote does not close the string.
  size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == '"') {
      end = i;
      return i + 1;
    }
    ++i;
  }
  end = text.size();
  return text.size();
}

size_t ScanSingleQuoted(std::string_view text, size_t open, size_t& end) {
  size_t i = open + 1;
  while (i < text.size()) {
    // A doubled quote is an escaped quote and is stepped over as a pair; any other quote closes.
    if (text[i] == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        i += 2;
        continue;
      }
      end = i;
      return i + 1;
    }
    ++i;
  }
  end = text.size();
  return text.size();
}

struct TScalar {
  std::string Value;
  TYamlScalarStyle Style = ssPlain;
  std::string Comment;
};

TScalar ParseScalar(std::string_view text) {
  TScalar result;
  // A leading "! " tag or a lone "!" is dropped, so "! x" reads as "x" and "!" as an empty plain
  // scalar.
  std::string_view t = Trim(text);
  if (t.size() >= 2 && t[0] == '!' && t[1] == ' ')
    t = TrimLeft(t.substr(2));
  else if (t == "!")
    t = {};
  if (t.empty()) return result;
  if (t[0] == '"' || t[0] == '\'') {
    size_t end = 0;
    size_t after = t[0] == '"' ? ScanDoubleQuoted(t, 0, end) : ScanSingleQuoted(t, 0, end);
    // With no closing quote `end` is t.size(), so the inner text runs to the end of the line.
    std::string_view inner = t.substr(1, end - 1);
    result.Style = t[0] == '"' ? ssDoubleQuoted : ssSingleQuoted;
    result.Value = t[0] == '"' ? UnescapeDoubleQuoted(inner) : UnquoteSingle(inner);
    // After the closing quote only a comment is kept; other bytes there are ignored.
    if (after < t.size()) result.Comment = std::string(SplitInlineComment(t.substr(after)).Comment);
    return result;
  }
  TInlineSplit split = SplitInlineComment(t);
  // A plain scalar is whatever precedes its inline comment, trimmed; with no " #" the whole
  // trimmed text is the value.
  result.Value = std::string(TrimRight(split.Text));
  result.Comment = std::string(split.Comment);
  return result;
}

struct TKeyValue {
  bool HasKey = false;
  std::string Key;
  std::string_view Value;
};

// A quoted key ('a b': 1, "x": 2), as the configuration writers produce for
// keys that are not plain words; no key when the quote is not closed or no
// separator follows it.
TKeyValue SplitQuotedKey(std::string_view text) {
  TKeyValue result;
  size_t end = 0;
  size_t after = text[0] == '"' ? ScanDoubleQuoted(text, 0, end) : ScanSingleQuoted(text, 0, end);
  // ScanDoubleQuoted and ScanSingleQuoted set `end` to text.size() exactly when no quote closes.
  if (end >= text.size()) return result;
  while (after < text.size() && text[after] == ' ') ++after;
  // Blanks may stand between the closing quote and the colon, and the colon must end the line or
  // be followed by a blank: "'a b' : 1" is a key, "'a':1" is not.
  if (after >= text.size() || text[after] != ':' || (after + 1 < text.size() && text[after + 1] != ' '))
    return result;
  std::string_view inner = text.substr(1, end - 1);
  result.Key = text[0] == '"' ? UnescapeDoubleQuoted(inner) : UnquoteSingle(inner);
  // An empty quoted key such as "": 1 counts as no key.
  if (result.Key.empty()) return result;
  result.HasKey = true;
  // text[after + 1] is a blank here, so the value starts at after + 2 at most one past the end.
  if (after + 1 < text.size()) result.Value = TrimLeft(text.substr(after + 2));
  return result;
}

TKeyValue SplitKeyValue(std::string_view text) {
  TKeyValue result;
  if (text.empty()) return result;
  if (text[0] == '"' || text[0] == '\'') return SplitQuotedKey(text);
  // std::strchr also finds the string's terminator, so a zero byte is excluded explicitly; a line
  // opening with one of these indicator bytes is never a key.
  if (std::strchr("\"#&'*>[{|", text[0]) && text[0] != '\0') return result;
  // A tagged line "! x" is a scalar, not a key.
  if (text.size() >= 2 && text[0] == '!' && text[1] == ' ') return result;
  size_t sep = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    // The first colon followed by a blank or the line end separates: "a:b: c" has key "a:b" and
    // value "c", and "url:http" has no key.
    if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) {
      sep = i;
      break;
    }
  }
  if (sep == std::string_view::npos) return result;
  std::string_view key = Trim(text.substr(0, sep));
  if (key.empty()) return result;
  result.HasKey = true;
  result.Key = std::string(key);
  if (sep + 1 < text.size()) result.Value = TrimLeft(text.substr(sep + 2));
  return result;
}

// Reads the split lines with a cursor: each block method consumes lines from Current onwards and
// leaves Current at the first line it did not take, while the flow methods work on one line's text
// with their own byte position.
class TParser {
 public:
  explicit TParser(std::shared_ptr<TYamlDocImpl> doc) : Doc(std::move(doc)) {}

  void Parse(std::string_view text);

 private:
  // Raises when one more level would pass the limit.
  class TDepth {
   public:
    // lineNo counts from 1.
    TDepth(TParser& parser, int32_t lineNo) : parser_(parser) {
      // The constructor must undo its own increment before throwing, because the destructor of an
      // object whose constructor throws never runs.
      if (++parser_.Depth > kYamlMaxDepth) {
        --parser_.Depth;
        throw EYamlParseError("Nesting deeper than " + std::to_string(kYamlMaxDepth) + " levels at line " +
                                  std::to_string(lineNo),
                              lineNo, -1);
      }
    }
    // Runs on every return and exception out of the guarded method, so Depth always matches the
    // open levels.
    ~TDepth() { --parser_.Depth; }

   private:
    TParser& parser_;
  };

  // Only spaces count as indentation; a tab ends it.
  int32_t IndentOf(int32_t i) const {
    std::string_view line = Lines[i];
    int32_t n = 0;
    while (static_cast<size_t>(n) < line.size() && line[n] == ' ') ++n;
    return n;
  }
  bool IsBlankLine(int32_t i) const { return i < Count && Trim(Lines[i]).empty(); }
  bool IsCommentLine(int32_t i) const { return i < Count && StartsWith(TrimLeft(Lines[i]), '#'); }
  bool IsContentLine(int32_t i) const { return i < Count && !IsBlankLine(i) && !IsCommentLine(i); }
  std::string_view LineText(int32_t i) const { return Lines[i].substr(IndentOf(i)); }
  // "-" alone or "- x" at exactly indent n is an item; "-1" is a scalar, not an item.
  bool IsSeqItemAt(int32_t i, int32_t n) const {
    if (i >= Count || IndentOf(i) != n) return false;
    std::string_view line = Lines[i];
    size_t p = static_cast<size_t>(n);
    return p < line.size() && line[p] == '-' && (p + 1 == line.size() || line[p + 1] == ' ');
  }
  int32_t FirstContentLine(int32_t i) const {
    while (i < Count && !IsContentLine(i)) ++i;
    return i;
  }
  int32_t NextContentIndent(int32_t i) const {
    i = FirstContentLine(i);
    return i < Count ? IndentOf(i) : -1;
  }

  void CollectComments(std::vector<std::string>& list, int32_t n);
  TYamlNodeData* ParseBlock(int32_t n);
  TYamlNodeData* ParseMapping(int32_t n);
  TYamlNodeData* ParseSequence(int32_t n);
  void ParseEntry(TYamlNodeData* mapping, std::string key, std::string_view valueText,
                  std::vector<std::string> comments, int32_t n);
  // Value of an entry or item that starts with a flow collection; `rest` gets
  // what follows the collection, left-trimmed.
  TYamlNodeData* ParseFlowValue(std::string_view text, std::string_view& rest);
  TYamlNodeData* ParseFlowScalar(std::string_view text, size_t& pos);
  TYamlNodeData* ParseFlowSequence(std::string_view text, size_t& pos);
  TYamlNodeData* ParseFlowMapping(std::string_view text, size_t& pos);
  TYamlNodeData* ParseFlowNode(std::string_view text, size_t& pos);

  // Count is Lines.size() as int32_t, Current the index of the next unread line, Depth the open
  // nesting levels counted by TDepth.
  std::shared_ptr<TYamlDocImpl> Doc;
  std::vector<std::string_view> Lines;
  int32_t Count = 0;
  int32_t Current = 0;
  int32_t Depth = 0;
};

void TParser::Parse(std::string_view text) {
  Lines = SplitYamlLines(text);
  while (!Lines.empty() && Trim(Lines.back()).empty()) Lines.pop_back();
  // Line indices are int32_t throughout, so lines past INT32_MAX are never read.
  if (Lines.size() > static_cast<size_t>(INT32_MAX)) Lines.resize(INT32_MAX);
  Count = static_cast<int32_t>(Lines.size());
  Current = 0;

  auto collectLeading = [this] {
    while (Current < Count && (IsBlankLine(Current) || IsCommentLine(Current))) {
      Doc->LeadingComments.push_back(IsBlankLine(Current) ? std::string()
                                                          : std::string(TrimRight(Lines[Current])));
      ++Current;
    }
  };
  collectLeading();
  // Only a "---" after the leading comments marks the start; the comments after it go into the
  // same leading list.
  if (Current < Count && Trim(Lines[Current]) == "---") {
    Doc->ExplicitStart = true;
    ++Current;
    collectLeading();
  }

  int32_t n = NextContentIndent(Current);
  // A document with no content line gets an empty mapping as its root, so Root is never null after
  // parsing.
  Doc->RootNode = n < 0 ? Doc->NewNode(nkMapping) : ParseBlock(n);

  // What the root block did not consume is scanned here: "..." sets the end marker, blank and
  // comment lines become trailing comments, and any other line is skipped.
  for (; Current < Count; ++Current) {
    std::string_view line = Lines[Current];
    if (Trim(line) == "...")
      Doc->ExplicitEnd = true;
    else if (IsBlankLine(Current))
      Doc->TrailingComments.emplace_back();
    else if (IsCommentLine(Current))
      Doc->TrailingComments.emplace_back(TrimRight(line));
  }
  // The views point into the caller's text, which need not outlive Parse.
  Lines.clear();
}

// Blank lines are always taken; a comment indented less than a nested block's indent n stops the
// scan, so it stays with the enclosing block's next entry.
void TParser::CollectComments(std::vector<std::string>& list, int32_t n) {
  while (Current < Count) {
    if (IsBlankLine(Current)) {
      list.emplace_back();
    } else if (IsCommentLine(Current)) {
      if (n > 0 && IndentOf(Current) < n) return;
      list.emplace_back(TrimRight(Lines[Current]));
    } else {
      return;
    }
    ++Current;
  }
}

TYamlNodeData* TParser::ParseBlock(int32_t n) {
  // The first content line decides the kind: an item marker at indent n makes a sequence, anything
  // else a mapping.
  if (IsSeqItemAt(FirstContentLine(Current), n)) return ParseSequence(n);
  return ParseMapping(n);
}

TYamlNodeData* TParser::ParseMapping(int32_t n) {
  // FirstContentLine is an index, so + 1 gives the line number the depth error reports.
  TDepth depth(*this, FirstContentLine(Current) + 1);
  TYamlNodeData* mapping = Doc->NewNode(nkMapping);
  for (;;) {
    int32_t restart = Current;
    std::vector<std::string> comments;
    CollectComments(comments, n);
    // A blank or comment line left here means CollectComments stopped at a shallower comment;
    // rewinding hands those comments, with the line after them, to the caller.
    if (Current >= Count || IsBlankLine(Current) || IsCommentLine(Current) || IndentOf(Current) < n ||
        LineText(Current) == "---" || LineText(Current) == "...") {
      Current = restart;  // the lines belong to an enclosing block or the document
      break;
    }
    // A line deeper than the block ends the reading of values.
    if (IndentOf(Current) > n) break;
    int32_t lineNo = Current + 1;
    // The line is consumed before ParseEntry runs, so a block value starts from the next line.
    TKeyValue kv = SplitKeyValue(LineText(Current++));
    // A content line at the mapping's indent that holds no key is the reader's one error, reported
    // with its line number and indent.
    if (!kv.HasKey)
      throw EYamlParseError("Expected \"key: value\" at indent " + std::to_string(n), lineNo, n);
    ParseEntry(mapping, std::move(kv.Key), kv.Value, std::move(comments), n);
  }
  return mapping;
}

TYamlNodeData* TParser::ParseFlowValue(std::string_view text, std::string_view& rest) {
  size_t pos = 0;
  // Callers only pass text starting with "[" or "{".
  TYamlNodeData* node = text[0] == '[' ? ParseFlowSequence(text, pos) : ParseFlowMapping(text, pos);
  rest = TrimLeft(text.substr(pos));
  return node;
}

void TParser::ParseEntry(TYamlNodeData* mapping, std::string key, std::string_view valueText,
                         std::vector<std::string> comments, int32_t n) {
  TYamlNodeData* value = nullptr;
  std::string inlineComment;
  // An empty value takes the block below when it is deeper, or a sequence at the same indent
  // ("key:" followed by "- a"); otherwise the value is an empty plain scalar.
  if (valueText.empty()) {
    int32_t j = FirstContentLine(Current);
    int32_t k = j < Count ? IndentOf(j) : -1;
    if (k >= 0 && (k > n || (k == n && IsSeqItemAt(j, n))))
      value = ParseBlock(k);
    else
      value = Doc->NewScalar("", ssPlain);
  } else if (valueText[0] == '[' || valueText[0] == '{') {
    std::string_view rest;
    value = ParseFlowValue(valueText, rest);
    // Text after a flow collection is kept only when it is a comment; anything else is ignored.
    if (StartsWith(rest, '#')) inlineComment = std::string(rest);
  } else {
    TScalar scalar = ParseScalar(valueText);
    value = Doc->NewScalar(std::move(scalar.Value), scalar.Style);
    inlineComment = std::move(scalar.Comment);
  }
  // The key node is always a plain scalar, even when the key was quoted.
  TYamlNodeData* keyNode = Doc->NewScalar(key, ssPlain);
  AppendYamlEntry(mapping, std::move(key), keyNode, value, std::move(comments), std::move(inlineComment));
}

TYamlNodeData* TParser::ParseSequence(int32_t n) {
  TDepth depth(*this, FirstContentLine(Current) + 1);
  TYamlNodeData* sequence = Doc->NewNode(nkSequence);
  for (;;) {
    int32_t restart = Current;
    std::vector<std::string> comments;
    CollectComments(comments, n);
    // Unlike a mapping, a blank line is no stop here, since CollectComments has already taken
    // blanks; a non-item line at indent n ends the sequence.
    if (Current >= Count || IsCommentLine(Current) || IndentOf(Current) < n || LineText(Current) == "---" ||
        LineText(Current) == "..." || !IsSeqItemAt(Current, n)) {
      // Comments in front of the line that ends the sequence belong to what
      // follows, as they do after a mapping.
      Current = restart;
      break;
    }
    std::string_view line = Lines[Current++];
    // c skips the "-" and the blanks after it: for "  - name: x" with n = 2, c is 4.
    size_t c = static_cast<size_t>(n) + 1;
    while (c < line.size() && line[c] == ' ') ++c;
    std::string_view rest = line.substr(c);

    TYamlNodeData* item = nullptr;
    std::string inlineComment;
    if (rest.empty()) {
      int32_t k = NextContentIndent(Current);
      // "-" alone takes a deeper block below it as its item, otherwise an empty scalar.
      item = k > n ? ParseBlock(k) : Doc->NewScalar("", ssPlain);
    } else if (rest[0] == '[' || rest[0] == '{') {
      std::string_view after;
      item = ParseFlowValue(rest, after);
      if (StartsWith(after, '#')) inlineComment = std::string(after);
    } else if (TKeyValue kv = SplitKeyValue(rest); kv.HasKey) {
      // «- key: value»: a mapping whose keys stand at column c. Its first key is
      // read like the later ones, so it may hold a flow collection or a block.
      TDepth itemDepth(*this, Current);
      item = Doc->NewNode(nkMapping);
      int32_t column = static_cast<int32_t>(c);
      ParseEntry(item, std::move(kv.Key), kv.Value, {}, column);
      for (;;) {
        int32_t entryRestart = Current;
        std::vector<std::string> entryComments;
        CollectComments(entryComments, column);
        // Later keys of the item's mapping must stand exactly at column c; any other indent ends
        // the item.
        if (Current >= Count || IsCommentLine(Current) || IndentOf(Current) != column) {
          Current = entryRestart;
          break;
        }
        TKeyValue next = SplitKeyValue(LineText(Current++));
        if (!next.HasKey) break;  // that line is dropped
        ParseEntry(item, std::move(next.Key), next.Value, std::move(entryComments), column);
      }
    } else {
      TScalar scalar = ParseScalar(rest);
      item = Doc->NewScalar(std::move(scalar.Value), scalar.Style);
      inlineComment = std::move(scalar.Comment);
    }
    AppendYamlItem(sequence, item, std::move(comments), std::move(inlineComment));
  }
  return sequence;
}

void SkipBlanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
}

// Returns a scalar and leaves pos after it; a quoted scalar ends after its closing quote, so bytes
// up to the next separator are left for the caller.
TYamlNodeData* TParser::ParseFlowScalar(std::string_view text, size_t& pos) {
  SkipBlanks(text, pos);
  if (pos >= text.size()) return Doc->NewScalar("", ssPlain);
  if (text[pos] == '"' || text[pos] == '\'') {
    size_t end = 0;
    bool dq = text[pos] == '"';
    size_t after = dq ? ScanDoubleQuoted(text, pos, end) : ScanSingleQuoted(text, pos, end);
    std::string_view inner = text.substr(pos + 1, end - pos - 1);
    pos = after;
    return Doc->NewScalar(dq ? UnescapeDoubleQuoted(inner) : UnquoteSingle(inner),
                          dq ? ssDoubleQuoted : ssSingleQuoted);
  }
  size_t start = pos;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '#' || c == ',' || c == ']' || c == '}') break;
    if (c == ':') {
      if (pos + 1 == text.size()) break;
      char d = text[pos + 1];
      if (d == ' ' || d == ',' || d == ']' || d == '}') break;
    }
  }
  // At a byte that stops the scan at once the scalar is empty and pos is unchanged, which the
  // collection loops test for.
  return Doc->NewScalar(std::string(Trim(text.substr(start, pos - start))), ssPlain);
}

// An item or value inside a flow collection.
TYamlNodeData* TParser::ParseFlowNode(std::string_view text, size_t& pos) {
  // Called with pos at the first byte of a node; blanks were skipped by the caller.
  if (text[pos] == '[') return ParseFlowSequence(text, pos);
  if (text[pos] == '{') {
    TYamlNodeData* node = ParseFlowMapping(text, pos);
    if (pos < text.size() && text[pos] == '}') ++pos;
    return node;
  }
  return ParseFlowScalar(text, pos);
}

TYamlNodeData* TParser::ParseFlowSequence(std::string_view text, size_t& pos) {
  TDepth depth(*this, Current);  // the flow line is the one just consumed
  TYamlNodeData* sequence = Doc->NewNode(nkSequence);
  if (pos < text.size() && text[pos] == '[') ++pos;
  while (pos < text.size()) {
    SkipBlanks(text, pos);
    if (pos >= text.size() || text[pos] == ']') break;
    size_t start = pos;
    TYamlNodeData* item = ParseFlowNode(text, pos);
    // An item that took no byte at a byte that neither separates nor closes
    // ("#", "}", a ":") ends the collection there instead of looping on it.
    if (pos == start && text[pos] != ',') break;
    AppendYamlItem(sequence, item);
    SkipBlanks(text, pos);
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  // An unclosed "[" ends at the end of the text without error.
  if (pos < text.size() && text[pos] == ']') ++pos;
  return sequence;
}

TYamlNodeData* TParser::ParseFlowMapping(std::string_view text, size_t& pos) {
  TDepth depth(*this, Current);
  TYamlNodeData* mapping = Doc->NewNode(nkMapping);
  if (pos < text.size() && text[pos] == '{') ++pos;
  while (pos < text.size()) {
    SkipBlanks(text, pos);
    if (pos >= text.size() || text[pos] == '}') break;
    size_t start = pos;
    TYamlNodeData* keyScalar = ParseFlowScalar(text, pos);
    SkipBlanks(text, pos);
    // The colon is optional: "{a}" gives key "a" with an empty scalar value, since the value scan
    // stops at "}" without moving.
    if (pos < text.size() && text[pos] == ':') ++pos;
    SkipBlanks(text, pos);
    TYamlNodeData* value = pos < text.size() ? ParseFlowNode(text, pos) : Doc->NewScalar("", ssPlain);
    if (pos == start && text[pos] != ',') break;  // as in a flow sequence
    // Quoted keys are allowed here, but the key node is always plain.
    keyScalar->Style = ssPlain;
    std::string key = keyScalar->Value;
    AppendYamlEntry(mapping, std::move(key), keyScalar, value);
    SkipBlanks(text, pos);
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  if (pos < text.size() && text[pos] == '}') ++pos;
  return mapping;
}

}  // namespace

// The parser shares ownership of the document while it fills it; the returned reference keeps it
// alive afterwards.
TYamlDocumentRef TYamlDocument::Parse(std::string_view text) {
  auto doc = TYamlDocImpl::Create();
  TParser parser(doc);
  parser.Parse(text);
  return doc;
}

TYamlDocumentRef TYamlDocument::LoadFromFile(const std::string& fileName, std::vector<int>* cp1251Lines) {
  // A file that steers the service: only one to trust.
  std::string text = platform::ReadTrustedFile(fileName);
  // Converted where the bytes come in, so that a name is one text wherever
  // it is shown.
  std::vector<int> converted = platform::Cp1251LinesToUtf8(text);
  // The converted line numbers are only handed over when the caller asked for them.
  if (cp1251Lines) *cp1251Lines = std::move(converted);
  std::string_view view(text);
  // The byte-order mark is removed only from the view passed to Parse, so it never reaches the
  // first line's text.
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  return Parse(view);
}
