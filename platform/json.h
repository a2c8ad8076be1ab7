#pragma once
// The JSON document model: parsing (lenient and strict, on RapidJSON) and
// writing in the one-line spaced form every body and file of the services uses:
//   { "a" : 1, "b" : [1, 2] }   {}   []
// Members keep their insertion (or file) order.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/exceptions.h"

namespace platform {

DECLARE_EXCEPTION(EJsonError, Exception);

class TJsonValue {
 public:
  enum class TType { Null, Boolean, Integer, Float, String, Array, Object };
  using TMember = std::pair<std::string, TJsonValue>;

  TJsonValue() = default;  // null
  static TJsonValue Null() { return TJsonValue(); }
  static TJsonValue Boolean(bool value);
  static TJsonValue Integer(int64_t value);
  static TJsonValue Float(double value);
  static TJsonValue String(std::string value);
  static TJsonValue Array();
  static TJsonValue Object();

  TType Type() const { return type_; }
  bool IsNull() const { return type_ == TType::Null; }
  bool IsBoolean() const { return type_ == TType::Boolean; }
  bool IsInteger() const { return type_ == TType::Integer; }
  bool IsFloat() const { return type_ == TType::Float; }
  bool IsNumber() const { return type_ == TType::Integer || type_ == TType::Float; }
  bool IsString() const { return type_ == TType::String; }
  bool IsArray() const { return type_ == TType::Array; }
  bool IsObject() const { return type_ == TType::Object; }

  // Typed reads; each gives the default when the value is of another type
  // (AsInteger truncates a float, AsFloat widens an integer).
  bool AsBoolean(bool def = false) const;
  int64_t AsInteger(int64_t def = 0) const;
  double AsFloat(double def = 0) const;
  std::string AsString(const std::string& def = "") const;

  // Arrays.
  size_t Count() const;                        // items of an array, members of an object, else 0
  const TJsonValue& Item(size_t index) const;  // raises EJsonError when out of range
  TJsonValue& Item(size_t index);
  const std::vector<TJsonValue>& Items() const { return items_; }
  TJsonValue& Add(TJsonValue value);  // appends to an array

  // Objects.
  const std::vector<TMember>& Members() const { return members_; }
  // The first member of that name, or null when absent (or not an object).
  const TJsonValue* Find(std::string_view name) const;
  TJsonValue* Find(std::string_view name);
  // Appends a member; raises EJsonError `Duplicate object member: "name"` when
  // the object already has a member of that name.
  TJsonValue& AddPair(std::string name, TJsonValue value);
  // Replaces the first member of that name in place, or appends it.
  TJsonValue& SetPair(std::string name, TJsonValue value);
  // Removes every member of that name; true when one was there.
  bool RemovePair(std::string_view name);

  // The one-line spaced form.
  std::string ToString() const;

 private:
  // The reader appends members whose names it has already checked, so that a
  // large object does not cost a name search per member.
  friend class TJsonTreeBuilder;

  TType type_ = TType::Null;
  bool boolean_ = false;
  int64_t integer_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<TJsonValue> items_;
  std::vector<TMember> members_;
};

// Both parses refuse text that is not valid UTF-8 ("Invalid encoding in string.").
// Lenient parse: comments and trailing commas accepted, the first of repeated
// member names wins, integers that fit 64 bits stay integers. Raises EJsonError
// with the parser's message and offset.
TJsonValue ParseJson(std::string_view text);
bool TryParseJson(std::string_view text, TJsonValue& result);
// Strict parse: no comments, no trailing commas, no repeated member names.
TJsonValue ParseJsonStrict(std::string_view text);
bool TryParseJsonStrict(std::string_view text, TJsonValue& result);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);
// The text with each byte that is not part of a well-formed UTF-8 character
// as U+FFFD, as the writer shows it in a string.
std::string ToValidUtf8(std::string_view text);

// String content escaped for the quote, the backslash and control characters
// (the slash is not escaped; UTF-8 passes as is, and each byte that is not
// part of a well-formed UTF-8 character becomes U+FFFD), without the
// surrounding quotes. The document writer (ToString) writes strings the same way.
std::string JsonEscape(std::string_view text);
// The same between double quotes.
std::string JsonQuote(std::string_view text);

}  // namespace platform
