#include "platform/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "platform/format.h"

namespace platform {

// ---------------------------------------------------------------------------
// The model

TJsonValue TJsonValue::Boolean(bool value) {
  TJsonValue v;
  v.type_ = TType::Boolean;
  v.boolean_ = value;
  return v;
}

TJsonValue TJsonValue::Integer(int64_t value) {
  TJsonValue v;
  v.type_ = TType::Integer;
  v.integer_ = value;
  return v;
}

TJsonValue TJsonValue::Float(double value) {
  TJsonValue v;
  v.type_ = TType::Float;
  v.float_ = value;
  return v;
}

TJsonValue TJsonValue::String(std::string value) {
  TJsonValue v;
  v.type_ = TType::String;
  v.string_ = std::move(value);
  return v;
}

TJsonValue TJsonValue::Array() {
  TJsonValue v;
  v.type_ = TType::Array;
  return v;
}

TJsonValue TJsonValue::Object() {
  TJsonValue v;
  v.type_ = TType::Object;
  return v;
}

bool TJsonValue::AsBoolean(bool def) const {
  return type_ == TType::Boolean ? boolean_ : def;
}

int64_t TJsonValue::AsInteger(int64_t def) const {
  if (type_ == TType::Integer) return integer_;
  if (type_ != TType::Float || std::isnan(float_)) return def;
  // Out-of-range floats saturate: a plain cast would be undefined.
  if (float_ >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (float_ < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(float_);
}

double TJsonValue::AsFloat(double def) const {
  if (type_ == TType::Float) return float_;
  if (type_ == TType::Integer) return static_cast<double>(integer_);
  return def;
}

std::string TJsonValue::AsString(const std::string& def) const {
  return type_ == TType::String ? string_ : def;
}

size_t TJsonValue::Count() const {
  if (type_ == TType::Array) return items_.size();
  if (type_ == TType::Object) return members_.size();
  return 0;
}

const TJsonValue& TJsonValue::Item(size_t index) const {
  if (type_ != TType::Array) throw EJsonError("JSON value is not an array");
  if (index >= items_.size()) {
    throw EJsonError(Format("JSON array index %u out of range (count %u)", {index, items_.size()}));
  }
  return items_[index];
}

TJsonValue& TJsonValue::Item(size_t index) {
  return const_cast<TJsonValue&>(static_cast<const TJsonValue*>(this)->Item(index));
}

TJsonValue& TJsonValue::Add(TJsonValue value) {
  if (type_ != TType::Array) throw EJsonError("Cannot add an item to a JSON value that is not an array");
  items_.push_back(std::move(value));
  return items_.back();
}

const TJsonValue* TJsonValue::Find(std::string_view name) const {
  if (type_ != TType::Object) return nullptr;
  for (const TMember& member : members_) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

TJsonValue* TJsonValue::Find(std::string_view name) {
  return const_cast<TJsonValue*>(static_cast<const TJsonValue*>(this)->Find(name));
}

TJsonValue& TJsonValue::AddPair(std::string name, TJsonValue value) {
  if (type_ != TType::Object) throw EJsonError("Cannot add a member to a JSON value that is not an object");
  if (Find(name)) throw EJsonError(Format("Duplicate object member: \"%s\"", {name}));
  members_.emplace_back(std::move(name), std::move(value));
  return members_.back().second;
}

TJsonValue& TJsonValue::SetPair(std::string name, TJsonValue value) {
  if (type_ != TType::Object) throw EJsonError("Cannot set a member of a JSON value that is not an object");
  if (TJsonValue* existing = Find(name)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.emplace_back(std::move(name), std::move(value));
  return members_.back().second;
}

bool TJsonValue::RemovePair(std::string_view name) {
  if (type_ != TType::Object) return false;
  size_t before = members_.size();
  std::erase_if(members_, [name](const TMember& member) { return member.first == name; });
  return members_.size() != before;
}

// ---------------------------------------------------------------------------
// The writer

namespace {

// The length of the well-formed UTF-8 character at text[i], 0 when the bytes
// there are none: a stray continuation byte, a lead byte without all its
// continuation bytes, an overlong form, a surrogate or a code point beyond
// Unicode.
size_t Utf8CharLength(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  size_t length;
  uint32_t min, code;
  if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Whatever a string holds, what goes out is valid UTF-8: a byte that starts
// no well-formed character is written as U+FFFD, one for each such byte.
void AppendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else if (static_cast<unsigned char>(c) < 0x80) {
          out += c;  // DEL too
        } else if (const size_t length = Utf8CharLength(text, i)) {
          out.append(text.substr(i, length));
          i += length - 1;
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text);
  out += '"';
}

// Floats are written in the shortest form that reads back to the same double,
// as std::to_chars gives it: 0.1 stays "0.1", 1e21 becomes "1e+21", and a float
// with an integral value such as 2.0 becomes "2" (it then reads back as an
// integer; AsFloat widens it, so readers that want a float lose nothing).
// JSON has no NaN or infinity, so those are written as null. A negative zero
// is written "-0.0": "-0" would read back as the integer 0.
void AppendFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0 && std::signbit(value)) {
    out += "-0.0";
    return;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendValue(std::string& out, const TJsonValue& value) {
  switch (value.Type()) {
    case TJsonValue::TType::Null:
      out += "null";
      break;
    case TJsonValue::TType::Boolean:
      out += value.AsBoolean() ? "true" : "false";
      break;
    case TJsonValue::TType::Integer: {
      char buffer[32];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.AsInteger());
      out.append(buffer, result.ptr);
      break;
    }
    case TJsonValue::TType::Float:
      AppendFloat(out, value.AsFloat());
      break;
    case TJsonValue::TType::String:
      AppendQuoted(out, value.AsString());
      break;
    case TJsonValue::TType::Array: {
      out += '[';
      bool first = true;
      for (const TJsonValue& item : value.Items()) {
        if (!first) out += ", ";
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case TJsonValue::TType::Object: {
      if (value.Members().empty()) {
        out += "{}";
        break;
      }
      out += "{ ";
      bool first = true;
      for (const TJsonValue::TMember& member : value.Members()) {
        if (!first) out += ", ";
        first = false;
        AppendQuoted(out, member.first);
        out += " : ";
        AppendValue(out, member.second);
      }
      out += " }";
      break;
    }
  }
}

}  // namespace

std::string TJsonValue::ToString() const {
  std::string out;
  AppendValue(out, *this);
  return out;
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

// ---------------------------------------------------------------------------
// The reader

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8CharLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t length = Utf8CharLength(text, i)) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

// Deeper documents are refused: the tree is copied, destroyed and written
// recursively, and a hostile body must not be able to exhaust a thread's stack.
constexpr size_t kMaxDepth = 512;

}  // namespace

// Builds our tree from RapidJSON's events. The reader runs iteratively, and
// the open containers sit on an explicit stack here, so parsing itself never
// recurses.
class TJsonTreeBuilder {
 public:
  TJsonTreeBuilder(bool strict, const rapidjson::MemoryStream& stream) : strict_(strict), stream_(stream) {}

  bool Null() { return Deliver(TJsonValue()); }
  bool Bool(bool b) { return Deliver(TJsonValue::Boolean(b)); }
  // Numbers arrive as their text (already checked against the JSON grammar)
  // and are converted here: this keeps integers apart from floats and gives
  // correctly rounded floats, so that what the writer wrote reads back exactly
  // (RapidJSON's own full-precision conversion also trips over a zero with a
  // large exponent such as 0e-60). The typed number events are then never sent.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    std::string_view text(str, length);
    const char* end = text.data() + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
      int64_t integer = 0;
      auto [ptr, ec] = std::from_chars(text.data(), end, integer);
      if (ec == std::errc() && ptr == end) return Deliver(TJsonValue::Integer(integer));
      // Integers beyond the signed 64-bit range are kept as floats.
    }
    double real = 0;
    auto [ptr, ec] = std::from_chars(text.data(), end, real);
    if (ec == std::errc::result_out_of_range) {
      if (IsOverflow(text)) {
        error_ = rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig);
        errorOffset_ = stream_.Tell() - length;
        return false;
      }
      real = text.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != end) {
      error_ = rapidjson::GetParseError_En(rapidjson::kParseErrorValueInvalid);
      errorOffset_ = stream_.Tell() - length;
      return false;
    }
    return Deliver(TJsonValue::Float(real));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (!CheckText(str, length)) return false;
    return Deliver(TJsonValue::String(std::string(str, length)));
  }

  bool StartObject() { return Open(TJsonValue::Object()); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (!CheckText(str, length)) return false;
    TFrame& frame = stack_.back();
    frame.key.assign(str, length);
    frame.dropNext = !frame.names.insert(frame.key).second;
    if (frame.dropNext && strict_) {
      error_ = Format("Duplicate object member: \"%s\"", {frame.key});
      return false;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(TJsonValue::Array()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  TJsonValue& Root() { return root_; }
  // Our own reason when a handler call stopped the reader, and where.
  const std::string& Error() const { return error_; }
  std::optional<size_t> ErrorOffset() const { return errorOffset_; }

 private:
  struct TFrame {
    TJsonValue value;
    std::string key;                        // name of the member whose value is being read
    bool dropNext = false;                  // that name was seen before in this object
    std::unordered_set<std::string> names;  // member names seen so far (objects only)
  };

  // The reader checks the bytes of the text, but a "\uDC00" escape alone
  // still decodes to a surrogate, which is no UTF-8 character.
  bool CheckText(const char* str, rapidjson::SizeType length) {
    if (IsValidUtf8(std::string_view(str, length))) return true;
    error_ = rapidjson::GetParseError_En(rapidjson::kParseErrorStringInvalidEncoding);
    return false;
  }

  bool Open(TJsonValue container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = Format("JSON nesting deeper than %u levels", {kMaxDepth});
      return false;
    }
    stack_.push_back(TFrame{std::move(container), {}, false, {}});
    return true;
  }

  bool Close() {
    TJsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    return Deliver(std::move(done));
  }

  bool Deliver(TJsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    TFrame& parent = stack_.back();
    if (parent.value.IsArray()) {
      parent.value.Add(std::move(value));
    } else if (!parent.dropNext) {
      // The first of repeated names counts; later ones are read and dropped.
      parent.value.members_.emplace_back(std::move(parent.key), std::move(value));
    }
    return true;
  }

  // Whether a number that does not fit a double is too large rather than too
  // close to zero: the decimal exponent of its leading non-zero digit decides.
  static bool IsOverflow(std::string_view text) {
    size_t i = text.front() == '-' ? 1 : 0;
    long digits = 0, point = -1, firstNonZero = -1;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (text[i] == '.') {
        point = digits;
        continue;
      }
      if (text[i] != '0' && firstNonZero < 0) firstNonZero = digits;
      ++digits;
    }
    if (point < 0) point = digits;
    if (firstNonZero < 0) return false;
    long exponent = 0;
    bool negative = false;
    if (i < text.size()) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
      for (; i < text.size() && exponent < 100000000; ++i) exponent = exponent * 10 + (text[i] - '0');
    }
    return point - 1 - firstNonZero + (negative ? -exponent : exponent) > 0;
  }

  bool strict_;
  const rapidjson::MemoryStream& stream_;
  std::vector<TFrame> stack_;
  TJsonValue root_;
  std::string error_;
  std::optional<size_t> errorOffset_;
};

namespace {

// Parses text into result; on failure fills error and returns false.
bool ParseInto(std::string_view text, bool strict, TJsonValue& result, std::string& error) {
  // Text inside the services is UTF-8: a document that is not would spread
  // into the files and answers written from it.
  constexpr unsigned kCommon = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseValidateEncodingFlag;
  constexpr unsigned kLenient = kCommon | rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag;

  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  TJsonTreeBuilder builder(strict, stream);
  rapidjson::ParseResult ok =
      strict ? reader.Parse<kCommon>(stream, builder) : reader.Parse<kLenient>(stream, builder);
  if (ok.IsError()) {
    bool ours = ok.Code() == rapidjson::kParseErrorTermination && !builder.Error().empty();
    std::string message = ours ? builder.Error() : std::string(rapidjson::GetParseError_En(ok.Code()));
    size_t offset = ours ? builder.ErrorOffset().value_or(ok.Offset()) : ok.Offset();
    error = Format("%s (at offset %u)", {message, offset});
    return false;
  }
  // The reader stops at a zero byte as at the end of the text; anything from
  // there on is text after the value.
  if (stream.Tell() < text.size()) {
    error =
        Format("%s (at offset %u)",
               {rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular), stream.Tell()});
    return false;
  }
  result = std::move(builder.Root());
  return true;
}

TJsonValue ParseOrRaise(std::string_view text, bool strict) {
  TJsonValue result;
  std::string error;
  if (!ParseInto(text, strict, result, error)) throw EJsonError(error);
  return result;
}

}  // namespace

TJsonValue ParseJson(std::string_view text) {
  return ParseOrRaise(text, false);
}

bool TryParseJson(std::string_view text, TJsonValue& result) {
  std::string error;
  return ParseInto(text, false, result, error);
}

TJsonValue ParseJsonStrict(std::string_view text) {
  return ParseOrRaise(text, true);
}

bool TryParseJsonStrict(std::string_view text, TJsonValue& result) {
  std::string error;
  return ParseInto(text, true, result, error);
}

}  // namespace platform
