// The print job document and its plain-text rendering.

#include "hardware/deviceprinter_job.h"

#include <algorithm>
#include <charconv>

#include "platform/format.h"

namespace molvan {

using platform::Format;
using platform::TJsonValue;

namespace printjob {

namespace {

// Every reader below goes through here. A null parent, a parent that is not an object, or a
// missing key all give null rather than raising, so ReadString(nullptr, "name") simply yields "".
const TJsonValue* Member(const TJsonValue* object, std::string_view key) {
  return object != nullptr && object->IsObject() ? object->Find(key) : nullptr;
}

bool Has(const TJsonValue* object, std::string_view key) { return Member(object, key) != nullptr; }

// A missing key, or a value of any other type (a numeric string like "12.5" included), reads as
// 0.0, which Money prints as "0.00".
double ReadNumber(const TJsonValue* object, std::string_view key) {
  const TJsonValue* value = Member(object, key);
  return value != nullptr && value->IsNumber() ? value->AsFloat() : 0.0;
}

const TJsonValue* ReadObject(const TJsonValue* object, std::string_view key) {
  const TJsonValue* value = Member(object, key);
  return value != nullptr && value->IsObject() ? value : nullptr;
}

const TJsonValue* ReadArray(const TJsonValue* object, std::string_view key) {
  const TJsonValue* value = Member(object, key);
  return value != nullptr && value->IsArray() ? value : nullptr;
}

// A scalar as its text. Integers keep all their digits (a 19-digit barcode
// must not pass through a double); fractions take their shortest exact form.
std::string ValueText(const TJsonValue& value, std::string_view what) {
  // Booleans read as "True" or "False". Null, arrays and objects raise EPrintJobError, naming the
  // path passed as what; the renderers' catch blocks turn that into a logged or printed error.
  switch (value.Type()) {
    case TJsonValue::TType::String:
      return value.AsString();
    case TJsonValue::TType::Integer:
      return std::to_string(value.AsInteger());
    case TJsonValue::TType::Boolean:
      return value.AsBoolean() ? "True" : "False";
    case TJsonValue::TType::Float: {
      char buffer[64];
      // to_chars with no format or precision gives the shortest text that reads back to the same
      // double, so 0.1 becomes "0.1"; 64 bytes hold any double.
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.AsFloat());
      return std::string(buffer, result.ptr);
    }
    case TJsonValue::TType::Null:
      throw EPrintJobError(std::string(what) + " is null");
    default:
      throw EPrintJobError(std::string(what) + " is not a single value");
  }
}

// Two decimals, so 12.5 becomes "12.50" and 3 becomes "3.00".
std::string Money(double value) { return Format("%1.2f", {value}); }

}  // namespace

// Only a string counts here: a number or boolean under the key gives "", unlike ValueText.
std::string ReadString(const TJsonValue* object, std::string_view key) {
  const TJsonValue* value = Member(object, key);
  return value != nullptr && value->IsString() ? value->AsString() : std::string();
}

// Returns false, leaving text untouched, when the object, its key object or that object's "value"
// is missing. A "value" that is null or compound raises instead.
bool NestedValueText(const TJsonValue* object, std::string_view key, std::string_view what, std::string& text) {
  const TJsonValue* value = Member(ReadObject(object, key), "value");
  if (value == nullptr) return false;
  text = ValueText(*value, what);
  return true;
}

// The callers loop below Count(), so index is always in range. A non-object element raises and
// ends the whole rendering.
const TJsonValue& ItemObject(const TJsonValue& list, size_t index, std::string_view listName) {
  const TJsonValue& item = list.Item(index);
  if (!item.IsObject())
    throw EPrintJobError(Format("Element %u of \"%s\" is not an object", {index, listName}));
  return item;
}

// Header, Content and Footer point into doc.Root, so they stay valid only while doc lives and Root
// is not replaced. A parse error raises out of ReadJob; a root that is not an object returns
// false.
bool ReadJob(const std::string& job, TJobDocument& doc) {
  doc.Root = platform::ParseJson(job);
  if (!doc.Root.IsObject()) return false;
  std::string type;
  if (const TJsonValue* value = Member(ReadObject(&doc.Root, "meta"), "type"))
    type = ValueText(*value, "\"meta\".\"type\"");
  // Only the exact word selects the receipt layout: "Receipt" is a plain job.
  doc.Receipt = type == "receipt";
  doc.Header = ReadObject(&doc.Root, "header");
  doc.Content = ReadArray(&doc.Root, "content");
  doc.Footer = ReadObject(&doc.Root, "footer");
  return true;
}

// Has is true for a value of any type, so a key holding a non-string value still emits a line,
// empty.
void ForEachHeaderLine(const TJobDocument& doc, const TLineSink& emit) {
  const TJsonValue* header = doc.Header;
  if (header == nullptr) return;
  if (Has(header, "rro_orgname")) emit(ReadString(header, "rro_orgname"), false);
  if (Has(header, "rro_pointaddr")) emit(ReadString(header, "rro_pointaddr"), false);
  if (Has(header, "title")) emit(ReadString(header, "title"), true);
  // Either key alone still gives the line: a date without a time prints the date followed by a
  // space.
  if (Has(header, "date") || Has(header, "time"))
    emit(ReadString(header, "date") + " " + ReadString(header, "time"), false);
}

// Both renderers call this only with a footer. A non-receipt footer gives a single "name: value"
// line.
void ForEachFooterLine(const TJobDocument& doc, const TLineSink& emit) {
  const TJsonValue* footer = doc.Footer;
  if (!doc.Receipt) {
    emit(Format("%s: %s", {ReadString(footer, "name"), ReadString(footer, "value")}), false);
    return;
  }
  emit("TOTAL: " + ReadString(footer, "total"), true);
  // When a payments array is present, even an empty one, the cash and card lines are not printed.
  if (const TJsonValue* payments = ReadArray(footer, "payments")) {
    for (size_t i = 0; i < payments->Count(); ++i) {
      const TJsonValue* payment = &ItemObject(*payments, i, "payments");
      emit(Format("%s: %s", {ReadString(payment, "name"), Money(ReadNumber(payment, "value"))}), false);
      // Has alone decides the line, so a "provided" that is not a number prints as 0.00.
      if (Has(payment, "provided")) emit("  ВНЕСЕНО: " + Money(ReadNumber(payment, "provided")), false);
      if (Has(payment, "remains")) emit("  РЕШТА: " + Money(ReadNumber(payment, "remains")), false);
    }
    return;
  }
  if (Has(footer, "cash")) emit("CASH: " + ReadString(footer, "cash"), false);
  if (Has(footer, "card")) emit("CARD: " + ReadString(footer, "card"), false);
}

// Amount "2", price 3.5 and total 7 give "2 x 3.50 = 7.00"; without a total key the line is "2 x
// 3.50".
std::string AmountLine(const TJsonValue* item, const std::string& amount) {
  if (Has(item, "total"))
    return Format("%s x %s = %s", {amount, Money(ReadNumber(item, "price")), Money(ReadNumber(item, "total"))});
  return Format("%s x %s", {amount, Money(ReadNumber(item, "price"))});
}

}  // namespace printjob

namespace {

// ------------------------------------------------------------------ plain text

class TTextLines {
 public:
  explicit TTextLines(int width) : width_(width) {}

  // A line longer than the width becomes pieces of exactly width bytes. A
  // width below 1 could never finish cutting, so lines then stay whole.
  void Add(std::string_view line) {
    if (width_ < 1 || line.size() <= size_t(width_)) {
      Put(line);
      return;
    }
    // With width 4, "abcdefghij" becomes "abcd", "efgh" and "ij".
    for (size_t pos = 0; pos < line.size(); pos += size_t(width_)) Put(line.substr(pos, size_t(width_)));
  }
  // A width of 0 or below gives an empty separator line, still ended by CRLF.
  void Separator() { Put(std::string(size_t(std::max(width_, 0)), '-')); }
  std::string& Result() { return result_; }

 private:
  // Each line, the last included, ends in CRLF.
  void Put(std::string_view line) {
    result_.append(line);
    result_.append("\r\n");
  }

  int width_;
  std::string result_;
};

}  // namespace

// A job whose root is not an object renders as "". Any std::exception raised while reading or
// laying out becomes the returned text "Error formatting job: ...", so the text printer writes
// that message in place of a receipt.
std::string RenderText(const std::string& job, int width) {
  using namespace printjob;
  try {
    TJobDocument doc;
    if (!ReadJob(job, doc)) return std::string();
    TTextLines lines(width);
    ForEachHeaderLine(doc, [&](const std::string& line, bool) { lines.Add(line); });
    lines.Separator();
    if (const TJsonValue* content = doc.Content) {
      for (size_t i = 0; i < content->Count(); ++i) {
        const TJsonValue* item = &ItemObject(*content, i, "content");
        // A receipt item takes two lines, the name and then the amount line, with no padding to
        // the right margin.
        if (doc.Receipt) {
          lines.Add(ReadString(item, "name"));
          lines.Add(AmountLine(item, ReadString(item, "amount")));
        } else {
          lines.Add(Format("%s: %s", {ReadString(item, "name"), ReadString(item, "value")}));
        }
      }
    }
    lines.Separator();
    // Without a footer there is no barcode and no QR line either.
    if (doc.Footer != nullptr) {
      ForEachFooterLine(doc, [&](const std::string& line, bool) { lines.Add(line); });
      std::string text;
      if (NestedValueText(doc.Header, "barcode", "\"header\".\"barcode\".\"value\"", text))
        lines.Add("Barcode: " + text);
      if (NestedValueText(doc.Footer, "qr", "\"footer\".\"qr\".\"value\"", text)) lines.Add("QR: " + text);
    }
    return std::move(lines.Result());
  } catch (const std::exception& e) {
    return std::string("Error formatting job: ") + e.what();
  }
}

}  // namespace molvan
