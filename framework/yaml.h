#pragma once
// A small YAML document model of our own, its writer and its reader.
//
// The reader accepts the subset the configuration files use: block mappings and
// sequences nested by indentation, one-line flow collections, plain and quoted
// one-line scalars, the "!" tag, comment lines, trailing comments and the
// "---"/"..." markers of one document. Everything else is read leniently; the
// one error is a content line of a block mapping that holds no key.
//
// All text is UTF-8 held in byte strings; every character test tests one byte.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"

enum TYamlNodeKind : uint8_t { nkScalar = 0, nkMapping = 1, nkSequence = 2 };

// How a scalar was written; the stored value is always unquoted and unescaped.
enum TYamlScalarStyle : uint8_t { ssPlain = 0, ssSingleQuoted = 1, ssDoubleQuoted = 2 };

class TYamlNodeData;
class TYamlDocImpl;

// Key node and value node of one mapping entry, handed out by YamlMapPairAt.
struct TYamlPair {
  TYamlNodeData* Key = nullptr;
  TYamlNodeData* Value = nullptr;
};

struct TYamlMapEntry {
  std::string Key;
  TYamlNodeData* KeyNode = nullptr;  // a plain scalar holding Key
  TYamlNodeData* ValueNode = nullptr;
  std::vector<std::string> Comments;  // blank ("") and comment lines in front of the entry
  std::string InlineComment;          // "# ..." after the value on its line, or ""
  TYamlPair Pair;                     // (KeyNode, ValueNode)
};

struct TYamlSeqItem {
  TYamlNodeData* Node = nullptr;
  std::vector<std::string> Comments;
  std::string InlineComment;
};

// One node. Nodes are made and owned by their document; the pointers inside
// refer to nodes of the same document and live exactly as long as it does.
class TYamlNodeData {
 public:
  // Only a document can make the key, so only a document makes nodes.
  class TKey {
    friend class TYamlDocImpl;
    TKey() = default;
  };
  TYamlNodeData(TKey, TYamlNodeKind kind, TYamlDocImpl* doc) : Kind(kind), Doc(doc) {}
  TYamlNodeData(const TYamlNodeData&) = delete;
  TYamlNodeData& operator=(const TYamlNodeData&) = delete;

  // Index of the first entry whose key equals the text byte for byte; -1 when none.
  int32_t IndexOfKey(std::string_view key) const;

  TYamlNodeKind Kind;
  TYamlDocImpl* Doc;  // not owned
  std::string Value;
  TYamlScalarStyle Style = ssPlain;
  // The arrays' sizes are their capacity (doubling, at least 8); the counts are in use.
  int32_t EntryCount = 0;
  std::vector<TYamlMapEntry> Entries;
  int32_t ItemCount = 0;
  std::vector<TYamlSeqItem> Items;
};

// What users hold: the document lives while any reference to it does.
class IYamlDocument {
 public:
  virtual ~IYamlDocument() = default;
  virtual TYamlNodeData* Root() const = 0;
  // The whole document as YAML text, every line ended by CR LF.
  virtual std::string GetText() const = 0;
  // Writes GetText to the file (UTF-8, no byte-order mark, CR LF), replacing
  // it; raises platform::EOSError when it cannot be written.
  virtual void SaveToFile(const std::string& fileName) const = 0;
};
using TYamlDocumentRef = std::shared_ptr<IYamlDocument>;

class TYamlDocImpl final : public IYamlDocument {
 public:
  // An empty document: no nodes, no root, no comments, no markers.
  static std::shared_ptr<TYamlDocImpl> Create();
  ~TYamlDocImpl() override;

  TYamlNodeData* Root() const override { return RootNode; }
  std::string GetText() const override;
  void SaveToFile(const std::string& fileName) const override;

  // A new node with an empty value and style ssPlain, owned by this document.
  TYamlNodeData* NewNode(TYamlNodeKind kind);
  TYamlNodeData* NewScalar(std::string text, TYamlScalarStyle style);

  TYamlNodeData* RootNode = nullptr;
  std::vector<std::unique_ptr<TYamlNodeData>> Nodes;  // every node, in creation order
  std::vector<std::string> LeadingComments;
  std::vector<std::string> TrailingComments;
  bool ExplicitStart = false;  // the text had "---"
  bool ExplicitEnd = false;    // the text had "..."

 private:
  TYamlDocImpl() = default;
};

// Appending never looks for an existing key: a mapping may hold a key twice and
// every lookup finds the first.
void AppendYamlEntry(TYamlNodeData* mapping, std::string key, TYamlNodeData* keyNode,
                     TYamlNodeData* valueNode, std::vector<std::string> comments = {},
                     std::string inlineComment = {});
void AppendYamlItem(TYamlNodeData* sequence, TYamlNodeData* node, std::vector<std::string> comments = {},
                    std::string inlineComment = {});

// Accessors: a null node is welcome, nothing fails, the caller's default (or
// -1, or null) stands in for an absent key, a wrong kind or unconvertible text.
int32_t YamlNodeCount(const TYamlNodeData* node);
int32_t YamlIndexOfKey(const TYamlNodeData* node, std::string_view key);
TYamlNodeData* YamlFind(const TYamlNodeData* node, std::string_view key);
const TYamlPair* YamlMapPairAt(const TYamlNodeData* node, int32_t index);
TYamlNodeData* YamlSeqItemAt(const TYamlNodeData* node, int32_t index);
std::string YamlAsString(const TYamlNodeData* node, const std::string& def);
int32_t YamlAsInteger(const TYamlNodeData* node, int32_t def);
bool IsYamlTrueWord(std::string_view text);
bool IsYamlFalseWord(std::string_view text);
bool YamlAsBoolean(const TYamlNodeData* node, bool def);

// Writer pieces.
std::string BuildYamlText(const TYamlDocImpl& doc);
std::string YamlScalarText(const TYamlNodeData& node);

// Splits at CR LF, LF or a lone CR; a break at the very end adds no empty line.
// The reader takes its lines this way and the writer its file lines.
std::vector<std::string_view> SplitYamlLines(std::string_view text);

// The one error of the reader. Line counts from 1.
class EYamlParseError : public platform::Exception {
 public:
  EYamlParseError(const std::string& message, int32_t line, int32_t indent)
      : platform::Exception(message), Line(line), Indent(indent) {}
  const char* ClassName() const override { return "EYamlParseError"; }

  int32_t Line;
  int32_t Indent;
};

// Deeper nesting than this (blocks and flow collections together) is refused,
// so that a hostile file cannot exhaust the stack.
constexpr int32_t kYamlMaxDepth = 64;

class TYamlDocument {
 public:
  TYamlDocument() = delete;
  // Raises EYamlParseError.
  static TYamlDocumentRef Parse(std::string_view text);
  // Reads the whole file, skipping a UTF-8 byte-order mark; raises
  // platform::EUntrustedFile when it is not a file to trust (see
  // platform/trustedfile.h), platform::EOSError when it cannot be read,
  // else as Parse. A line that is not valid UTF-8 is read as Windows-1251;
  // the numbers (from 1) of such lines go to cp1251Lines when it is given.
  static TYamlDocumentRef LoadFromFile(const std::string& fileName, std::vector<int>* cp1251Lines = nullptr);
};
