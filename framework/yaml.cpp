// The YAML document model, its accessors and its writer; the reader is in
// yaml_reader.cpp.
#include "framework/yaml.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/folders.h"

// ---------------------------------------------------------------------------
// Model

int32_t TYamlNodeData::IndexOfKey(std::string_view key) const {
  // Only the first EntryCount slots are in use, because GrowFor leaves spare ones; with repeated
  // keys, the first one wins.
  for (int32_t i = 0; i < EntryCount; ++i)
    if (Entries[i].Key == key) return i;
  return -1;
}

std::shared_ptr<TYamlDocImpl> TYamlDocImpl::Create() {
  return std::shared_ptr<TYamlDocImpl>(new TYamlDocImpl());
}

TYamlDocImpl::~TYamlDocImpl() {
  // Nodes go in creation order.
  for (auto& node : Nodes) node.reset();
}

TYamlNodeData* TYamlDocImpl::NewNode(TYamlNodeKind kind) {
  // The document owns every node. The unique_ptr keeps each node at its address when Nodes grows,
  // so raw node pointers stay valid as long as the document.
  Nodes.push_back(std::make_unique<TYamlNodeData>(TYamlNodeData::TKey(), kind, this));
  return Nodes.back().get();
}

TYamlNodeData* TYamlDocImpl::NewScalar(std::string text, TYamlScalarStyle style) {
  TYamlNodeData* node = NewNode(nkScalar);
  node->Value = std::move(text);
  node->Style = style;
  return node;
}

namespace {

// Capacity doubles, at least 8, and never shrinks.
template <typename T>
void GrowFor(std::vector<T>& array, int32_t used) {
  // Resizes rather than reserves, so the slot at index used exists at once: size 0 grows to 8, and
  // with 8 of 8 used it grows to 16.
  if (static_cast<size_t>(used) >= array.size()) array.resize(std::max<size_t>(8, array.size() * 2));
}

}  // namespace

void AppendYamlEntry(TYamlNodeData* mapping, std::string key, TYamlNodeData* keyNode,
                     TYamlNodeData* valueNode, std::vector<std::string> comments, std::string inlineComment) {
  // Repeated keys are not checked; IndexOfKey then finds the first one.
  GrowFor(mapping->Entries, mapping->EntryCount);
  TYamlMapEntry& entry = mapping->Entries[mapping->EntryCount];
  entry.Key = std::move(key);
  entry.KeyNode = keyNode;
  entry.ValueNode = valueNode;
  // Pair repeats the two nodes so that YamlMapPairAt can hand out a pointer to it, which stays
  // valid until Entries next grows.
  entry.Pair = TYamlPair{keyNode, valueNode};
  entry.Comments = std::move(comments);
  entry.InlineComment = std::move(inlineComment);
  ++mapping->EntryCount;
}

void AppendYamlItem(TYamlNodeData* sequence, TYamlNodeData* node, std::vector<std::string> comments,
                    std::string inlineComment) {
  GrowFor(sequence->Items, sequence->ItemCount);
  TYamlSeqItem& item = sequence->Items[sequence->ItemCount];
  item.Node = node;
  item.Comments = std::move(comments);
  item.InlineComment = std::move(inlineComment);
  ++sequence->ItemCount;
}

// ---------------------------------------------------------------------------
// Accessors

int32_t YamlNodeCount(const TYamlNodeData* node) {
  if (!node) return 0;
  if (node->Kind == nkMapping) return node->EntryCount;
  if (node->Kind == nkSequence) return node->ItemCount;
  return 0;
}

int32_t YamlIndexOfKey(const TYamlNodeData* node, std::string_view key) {
  if (!node || node->Kind != nkMapping) return -1;
  return node->IndexOfKey(key);
}

TYamlNodeData* YamlFind(const TYamlNodeData* node, std::string_view key) {
  int32_t index = YamlIndexOfKey(node, key);
  return index < 0 ? nullptr : node->Entries[index].ValueNode;
}

const TYamlPair* YamlMapPairAt(const TYamlNodeData* node, int32_t index) {
  if (!node || node->Kind != nkMapping || index < 0 || index >= node->EntryCount) return nullptr;
  return &node->Entries[index].Pair;
}

TYamlNodeData* YamlSeqItemAt(const TYamlNodeData* node, int32_t index) {
  if (!node || node->Kind != nkSequence || index < 0 || index >= node->ItemCount) return nullptr;
  return node->Items[index].Node;
}

std::string YamlAsString(const TYamlNodeData* node, const std::string& def) {
  if (!node || node->Kind != nkScalar) return def;
  return node->Value;
}

int32_t YamlAsInteger(const TYamlNodeData* node, int32_t def) {
  if (!node || node->Kind != nkScalar) return def;
  const std::string& text = node->Value;
  size_t pos = 0;
  bool negative = false;
  // One optional sign, then digits only; blanks, an empty text or a lone sign give def.
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  if (pos >= text.size()) return def;
  int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    if (text[pos] < '0' || text[pos] > '9') return def;
    value = value * 10 + (text[pos] - '0');
    // Stops once the value passes INT32_MAX + 1, so int64 cannot overflow; that one extra lets
    // "-2147483648" through, while "2147483648" fails the range check below.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return def;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return def;
  return static_cast<int32_t>(value);
}

// Only these exact spellings count; "tRUE" or "y" make YamlAsBoolean return def.
bool IsYamlTrueWord(std::string_view text) {
  return text == "true" || text == "True" || text == "TRUE" || text == "yes" || text == "Yes" ||
         text == "YES";
}

bool IsYamlFalseWord(std::string_view text) {
  return text == "false" || text == "False" || text == "FALSE" || text == "no" || text == "No" ||
         text == "NO";
}

bool YamlAsBoolean(const TYamlNodeData* node, bool def) {
  if (!node || node->Kind != nkScalar) return def;
  if (IsYamlTrueWord(node->Value)) return true;
  if (IsYamlFalseWord(node->Value)) return false;
  return def;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

using TLines = std::vector<std::string>;

std::string Blanks(int32_t n) {
  return std::string(static_cast<size_t>(n), ' ');
}

// Comment lines of the document itself are written as stored.
void WriteDocumentComments(TLines& out, const std::vector<std::string>& comments) {
  for (const auto& line : comments) out.push_back(line);
}

// Comment lines of an entry or item keep the blanks they had in the file; they
// are put at the entry's own indentation instead, so that reading and writing
// back does not indent them further every time.
void WriteYamlComments(TLines& out, const std::vector<std::string>& comments, int32_t n) {
  for (const auto& line : comments) {
    // Empty comment lines stay empty, and are not filled with indentation.
    if (line.empty()) {
      out.emplace_back();
      continue;
    }
    size_t start = line.find_first_not_of(' ');
    // A comment "    # x" written at n = 2 becomes "  # x"; a line of blanks only is kept whole,
    // with n blanks before it.
    out.push_back(Blanks(n) + (start == std::string::npos ? line : line.substr(start)));
  }
}

void AppendInlineComment(std::string& line, const std::string& comment) {
  // Two blanks separate the value from a trailing comment.
  if (!comment.empty()) line += "  " + comment;
}

void WriteYamlSequence(TLines& out, const TYamlNodeData& node, int32_t n);
void WriteYamlMapping(TLines& out, const TYamlNodeData& node, int32_t n);

// One entry line after its prefix; nested blocks follow at the given indentations.
void WriteEntry(TLines& out, const TYamlMapEntry& entry, std::string prefix, int32_t mappingIndent,
                int32_t sequenceIndent, const std::string& extraComment = {}) {
  std::string line = std::move(prefix) + entry.Key;
  const TYamlNodeData* value = entry.ValueNode;
  bool nestedMapping = false, nestedSequence = false;
  // A missing value writes "key:" alone. Empty collections are written in flow form, "{}" or "[]",
  // because an empty block would have no lines.
  if (!value) {
    line += ":";
  } else if (value->Kind == nkScalar) {
    line += ": " + YamlScalarText(*value);
  } else if (value->Kind == nkMapping) {
    if (value->EntryCount == 0) {
      line += ": {}";
    } else {
      line += ":";
      nestedMapping = true;
    }
  } else {
    if (value->ItemCount == 0) {
      line += ": []";
    } else {
      line += ":";
      nestedSequence = true;
    }
  }
  AppendInlineComment(line, entry.InlineComment);
  AppendInlineComment(line, extraComment);
  out.push_back(std::move(line));
  // The nested block follows the entry's own line, including that line's trailing comment.
  if (nestedMapping) WriteYamlMapping(out, *value, mappingIndent);
  if (nestedSequence) WriteYamlSequence(out, *value, sequenceIndent);
}

void WriteYamlMapping(TLines& out, const TYamlNodeData& node, int32_t n) {
  for (int32_t i = 0; i < node.EntryCount; ++i) {
    const TYamlMapEntry& entry = node.Entries[i];
    WriteYamlComments(out, entry.Comments, n);
    // Both nested mappings and nested sequences go two blanks deeper than this mapping's keys.
    WriteEntry(out, entry, Blanks(n), n + 2, n + 2);
  }
}

void WriteYamlSequence(TLines& out, const TYamlNodeData& node, int32_t n) {
  for (int32_t i = 0; i < node.ItemCount; ++i) {
    const TYamlSeqItem& item = node.Items[i];
    WriteYamlComments(out, item.Comments, n);
    const TYamlNodeData* value = item.Node;
    // An item's trailing comment goes on the item's first line, whatever its kind.
    if (!value) {
      std::string line = Blanks(n) + "-";
      AppendInlineComment(line, item.InlineComment);
      out.push_back(std::move(line));
    } else if (value->Kind == nkScalar) {
      std::string line = Blanks(n) + "- " + YamlScalarText(*value);
      AppendInlineComment(line, item.InlineComment);
      out.push_back(std::move(line));
    } else if (value->Kind == nkMapping) {
      if (value->EntryCount == 0) {
        std::string line = Blanks(n) + "- {}";
        AppendInlineComment(line, item.InlineComment);
        out.push_back(std::move(line));
        continue;
      }
      // A mapping inside an item starts on the dash line: at n = 0 it gives "- a: 1" and then "
      // b: 2". The keys are at n + 2, so their nested mappings go to n + 4.
      for (int32_t e = 0; e < value->EntryCount; ++e) {
        const TYamlMapEntry& entry = value->Entries[e];
        WriteYamlComments(out, entry.Comments, n + 2);
        WriteEntry(out, entry, e == 0 ? Blanks(n) + "- " : Blanks(n + 2), n + 4, n + 2,
                   e == 0 ? item.InlineComment : std::string());
      }
    } else {
      // An item that is itself a sequence gets a bare dash line, and its items follow two blanks
      // deeper.
      std::string line = Blanks(n) + "-";
      AppendInlineComment(line, item.InlineComment);
      out.push_back(std::move(line));
      WriteYamlSequence(out, *value, n + 2);
    }
  }
}

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::string YamlScalarText(const TYamlNodeData& node) {
  const std::string& value = node.Value;
  switch (node.Style) {
    case ssSingleQuoted: {
      std::string text = "'";
      for (char c : value) {
        text += c;
        // A quote inside single quotes is doubled: it's becomes 'it''s'.
        if (c == '\'') text += '\'';
      }
      return text + "'";
    }
    case ssDoubleQuoted: {
      std::string text = "\"";
      for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (c == '\t')
          text += "\\t";
        else if (c == '\n')
          text += "\\n";
        else if (c == '\r')
          text += "\\r";
        else if (c == '"')
          text += "\\\"";
        else if (c == '\\')
          text += "\\\\";
        else if (b < 0x20)
          text += std::string("\\u00") + kHexDigits[b >> 4] + kHexDigits[b & 15];
        else
          text += c;
      }
      return text + "\"";
    }
    // Plain and every other style are written as stored, without quoting or escaping.
    default:
      return value;
  }
}

std::string BuildYamlText(const TYamlDocImpl& doc) {
  TLines lines;
  WriteDocumentComments(lines, doc.LeadingComments);
  // The order is leading comments, "---", the root, trailing comments, "..."; a document without a
  // root writes only its comments and markers.
  if (doc.ExplicitStart) lines.emplace_back("---");
  if (const TYamlNodeData* root = doc.RootNode) {
    if (root->Kind == nkMapping)
      WriteYamlMapping(lines, *root, 0);
    else if (root->Kind == nkSequence)
      WriteYamlSequence(lines, *root, 0);
    else
      lines.push_back(YamlScalarText(*root));
  }
  WriteDocumentComments(lines, doc.TrailingComments);
  if (doc.ExplicitEnd) lines.emplace_back("...");
  std::string text;
  // Every line ends with CRLF, the last one included.
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

std::string TYamlDocImpl::GetText() const {
  return BuildYamlText(*this);
}

std::vector<std::string_view> SplitYamlLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // CR, LF and CRLF each end one line, so "a\n\nb" gives "a", "", "b"; a break at the very end
    // adds no empty last line.
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

void TYamlDocImpl::SaveToFile(const std::string& fileName) const {
  std::string text = GetText();
  std::string content;
  // Splitting and joining again turns every break into CRLF, including a break inside a scalar
  // that was written as stored.
  for (auto line : SplitYamlLines(text)) {
    content.append(line);
    content += "\r\n";
  }
  // Configuration files hold passwords: owner-only, and never half written.
  if (!platform::WriteFileAtomic(fileName, content, 0600))
    throw platform::EOSError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
}
