// The print job document and its two renderings.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "framework/logger.h"
#include "hardware/deviceprinter.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/qrmatrix.h"

using namespace std::literals;
using platform::Format;
using platform::TJsonValue;

namespace {

// ------------------------------------------------------------------ reading

const TJsonValue* Member(const TJsonValue* object, std::string_view key) {
  // Null for a null or non-object container as well as for an absent key, so lookups can be
  // chained, as in Member(ReadObject(doc, "meta"), "type"), without checking each step.
  return object != nullptr && object->IsObject() ? object->Find(key) : nullptr;
}

// True for any present value, JSON null included, so a key holding null or a number still prints
// its line, with the empty text ReadString gives it.
bool Has(const TJsonValue* object, std::string_view key) { return Member(object, key) != nullptr; }

std::string ReadString(const TJsonValue* object, std::string_view key) {
  const TJsonValue* value = Member(object, key);
  return value != nullptr && value->IsString() ? value->AsString() : std::string();
}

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
  // Booleans print as "True" and "False". A fraction such as 0.1 prints as "0.1" and 1e21 as
  // "1e+21", since to_chars without a format gives the shortest text that reads back to the same
  // double.
  switch (value.Type()) {
    case TJsonValue::TType::String:
      return value.AsString();
    case TJsonValue::TType::Integer:
      return std::to_string(value.AsInteger());
    case TJsonValue::TType::Boolean:
      return value.AsBoolean() ? "True" : "False";
    case TJsonValue::TType::Float: {
      char buffer[64];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.AsFloat());
      return std::string(buffer, result.ptr);
    }
    case TJsonValue::TType::Null:
      throw EPrintJobError(std::string(what) + " is null");
    // Objects and arrays land here, and the raise ends the whole job, not only its line.
    default:
      throw EPrintJobError(std::string(what) + " is not a single value");
  }
}

// The text of object.key.value ("header"."barcode"."value"), when present.
bool NestedValueText(const TJsonValue* object, std::string_view key, std::string_view what, std::string& text) {
  // Absent when the key is missing or not an object, or when it has no "value"; a "value" that is
  // present but null raises instead of printing nothing.
  const TJsonValue* value = Member(ReadObject(object, key), "value");
  if (value == nullptr) return false;
  text = ValueText(*value, what);
  return true;
}

const TJsonValue& ItemObject(const TJsonValue& list, size_t index, std::string_view listName) {
  const TJsonValue& item = list.Item(index);
  // The raise names the zero-based index, e.g. Element 2 of "content" is not an object, and ends
  // the whole job.
  if (!item.IsObject())
    throw EPrintJobError(Format("Element %u of \"%s\" is not an object", {index, listName}));
  return item;
}

// Two decimals: 3 prints as "3.00", 1.5 as "1.50".
std::string Money(double value) { return Format("%1.2f", {value}); }

struct TJobDocument {
  TJsonValue Root;
  bool Receipt = false;
  const TJsonValue* Header = nullptr;
  const TJsonValue* Content = nullptr;
  const TJsonValue* Footer = nullptr;
};

// False when the job is JSON but not an object. Raises when it is not JSON or
// its type cannot be taken as text.
bool ReadJob(const std::string& job, TJobDocument& doc) {
  doc.Root = platform::ParseJson(job);
  // Valid JSON that is not an object, such as an array or a bare number, yields an empty document
  // instead of an error.
  if (!doc.Root.IsObject()) return false;
  std::string type;
  // A missing or non-object "meta", or no "type", leaves type empty and the job plain; a boolean
  // true becomes "True" and is plain as well.
  if (const TJsonValue* value = Member(ReadObject(&doc.Root, "meta"), "type"))
    type = ValueText(*value, "\"meta\".\"type\"");
  // Only the exact word selects the receipt layout: "Receipt" is a plain job.
  doc.Receipt = type == "receipt";
  // A section of the wrong kind reads as absent: an array "header" prints no heading lines, and an
  // object "content" prints no items.
  doc.Header = ReadObject(&doc.Root, "header");
  doc.Content = ReadArray(&doc.Root, "content");
  doc.Footer = ReadObject(&doc.Root, "footer");
  return true;
}

// The heading lines in order; title marks the one printed bold.
template <typename TEmit>
void ForEachHeaderLine(const TJobDocument& doc, TEmit emit) {
  const TJsonValue* header = doc.Header;
  if (header == nullptr) return;
  // A present key whose value is not a string still emits a line, an empty one; e.g. "title": 5
  // gives an empty bold line.
  if (Has(header, "rro_orgname")) emit(ReadString(header, "rro_orgname"), false);
  if (Has(header, "rro_pointaddr")) emit(ReadString(header, "rro_pointaddr"), false);
  if (Has(header, "title")) emit(ReadString(header, "title"), true);
  // Either key alone is enough; a date without a time leaves a trailing space.
  if (Has(header, "date") || Has(header, "time"))
    emit(ReadString(header, "date") + " " + ReadString(header, "time"), false);
}

// The closing lines in order; total marks the receipt total printed bold.
template <typename TEmit>
void ForEachFooterLine(const TJobDocument& doc, TEmit emit) {
  const TJsonValue* footer = doc.Footer;
  // A plain job always gets one "name: value" line, even when the footer has neither key, which
  // gives ": ".
  if (!doc.Receipt) {
    emit(Format("%s: %s", {ReadString(footer, "name"), ReadString(footer, "value")}), false);
    return;
  }
  emit("TOTAL: " + ReadString(footer, "total"), true);
  // A "payments" array takes the place of the "cash" and "card" lines, and each payment must be an
  // object or the job fails.
  if (const TJsonValue* payments = ReadArray(footer, "payments")) {
    for (size_t i = 0; i < payments->Count(); ++i) {
      const TJsonValue* payment = &ItemObject(*payments, i, "payments");
      emit(Format("%s: %s", {ReadString(payment, "name"), Money(ReadNumber(payment, "value"))}), false);
      // A present "provided" or "remains" that is not a number prints as 0.00.
      if (Has(payment, "provided")) emit("  ВНЕСЕНО: " + Money(ReadNumber(payment, "provided")), false);
      if (Has(payment, "remains")) emit("  РЕШТА: " + Money(ReadNumber(payment, "remains")), false);
    }
    return;
  }
  if (Has(footer, "cash")) emit("CASH: " + ReadString(footer, "cash"), false);
  if (Has(footer, "card")) emit("CARD: " + ReadString(footer, "card"), false);
}

std::string AmountLine(const TJsonValue* item, const std::string& amount) {
  // Presence, not type, picks the form: amount "2", price 1.5 and total 3 give "2 x 1.50 = 3.00",
  // while a total that is not a number gives "= 0.00".
  if (Has(item, "total"))
    return Format("%s x %s = %s", {amount, Money(ReadNumber(item, "price")), Money(ReadNumber(item, "total"))});
  return Format("%s x %s", {amount, Money(ReadNumber(item, "price"))});
}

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
    // With width 4, "abcdefghij" becomes "abcd", "efgh" and "ij"; the cut counts bytes.
    for (size_t pos = 0; pos < line.size(); pos += size_t(width_)) Put(line.substr(pos, size_t(width_)));
  }
  // A negative width gives an empty separator line instead of a negative count.
  void Separator() { Put(std::string(size_t(std::max(width_, 0)), '-')); }
  // Returned as a reference, so RenderText can move the text out instead of copying it.
  std::string& Result() { return result_; }

 private:
  void Put(std::string_view line) {
    result_.append(line);
    result_.append("\r\n");
  }

  int width_;
  std::string result_;
};

// ------------------------------------------------------------------ ESC/POS

constexpr std::string_view kInit = "\x1B\x40"sv;
constexpr std::string_view kCodeTable = "\x1B\x74"sv;
constexpr std::string_view kCentre = "\x1B\x61\x01"sv;
constexpr std::string_view kLeft = "\x1B\x61\x00"sv;
constexpr std::string_view kBoldOn = "\x1B\x45\x01"sv;
constexpr std::string_view kBoldOff = "\x1B\x45\x00"sv;
constexpr std::string_view kCode128 = "\x1D\x6B\x49"sv;
constexpr std::string_view kRaster = "\x1D\x76\x30\x00"sv;
constexpr std::string_view kQrModuleSize = "\x1D\x28\x6B\x03\x00\x31\x43\x04"sv;
constexpr std::string_view kQrLevelL = "\x1D\x28\x6B\x03\x00\x31\x45\x30"sv;
constexpr std::string_view kQrStore = "\x1D\x28\x6B"sv;
constexpr std::string_view kQrStoreFunction = "\x31\x50\x30"sv;
constexpr std::string_view kQrPrint = "\x1D\x28\x6B\x03\x00\x31\x51\x30"sv;
constexpr std::string_view kFeed = "\x1B\x64"sv;
constexpr std::string_view kCut = "\x1D\x56\x42\x00"sv;

// The barcode length is written as one byte, so 255 is the largest length it can carry.
constexpr size_t kMaxBarcodeBytes = 255;
// The stored length adds the three bytes of kQrStoreFunction and is written in two bytes: 65532 +
// 3 = 65535, the largest value that fits.
constexpr size_t kMaxNativeQrBytes = 65532;

// Control bytes in job text would reach the printer as commands (opening the
// cash drawer, changing its settings), so text lines never carry them; the
// renderer's own commands are written apart from the text.
std::string StripControls(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean.push_back(c);
  return clean;
}

class TEscposWriter {
 public:
  // Keeps a reference, so the output string must outlive the writer.
  TEscposWriter(std::string& out, int width) : out_(out), width_(width) {}

  void Raw(std::string_view bytes) { out_.append(bytes); }
  // Only the low byte is written: 300 becomes 44.
  void Byte(unsigned value) { out_.push_back(static_cast<char>(value & 0xFF)); }

  // One text line, cut into pieces of the width; centred lines carry the
  // centre command before and left-align after all their pieces.
  void Line(std::string_view text, bool centred = false) {
    // The cut happens after stripping, so each piece holds at most width printed bytes; pieces end
    // with LF, not the CR LF of the plain text.
    std::string clean = StripControls(text);
    if (centred) Raw(kCentre);
    if (width_ < 1 || clean.size() <= size_t(width_)) {
      Raw(clean);
      Raw("\n");
    } else {
      for (size_t pos = 0; pos < clean.size(); pos += size_t(width_)) {
        Raw(std::string_view(clean).substr(pos, size_t(width_)));
        Raw("\n");
      }
    }
    if (centred) Raw(kLeft);
  }

 private:
  std::string& out_;
  int width_;
};

void WriteNativeQr(TEscposWriter& w, const std::string& text) {
  // The store length counts the text plus the three kQrStoreFunction bytes. 100 text bytes give
  // 103, written as low byte 103 then high byte 0; 300 give 303, written as 47 then 1.
  size_t stored = text.size() + 3;
  w.Raw(kCentre);
  w.Raw(kQrModuleSize);
  w.Raw(kQrLevelL);
  w.Raw(kQrStore);
  w.Byte(unsigned(stored % 256));
  w.Byte(unsigned(stored / 256));
  w.Raw(kQrStoreFunction);
  w.Raw(text);
  w.Raw(kQrPrint);
  w.Raw("\n");
  w.Raw(kLeft);
}

// One printer dot per module, the leftmost module of each byte in its most
// significant bit; no quiet zone and no scaling.
void WriteSoftQr(TEscposWriter& w, const std::string& text) {
  platform::TQrMatrix matrix = platform::EncodeQrMatrix(text);
  // Rounded up to whole bytes: a matrix 25 modules wide needs 4 bytes per row, and the last byte
  // carries 7 bits past the matrix.
  unsigned rowBytes = unsigned(matrix.Width + 7) / 8;
  unsigned rows = unsigned(matrix.Rows);
  w.Raw(kCentre);
  w.Raw(kRaster);
  // Width in bytes and height in dots, each written as low byte then high byte.
  w.Byte(rowBytes % 256);
  w.Byte(rowBytes / 256);
  w.Byte(rows % 256);
  w.Byte(rows / 256);
  for (int r = 0; r < matrix.Rows; ++r)
    for (unsigned b = 0; b < rowBytes; ++b) {
      unsigned byte = 0;
      for (int j = 0; j < 8; ++j)
        if (matrix.IsDark(r, int(8 * b) + j)) byte |= 0x80u >> j;
      w.Byte(byte);
    }
  w.Raw("\n");
  w.Raw(kLeft);
}

}  // namespace

int ParseDecimalProperty(const std::string& text, int def) {
  std::string_view digits = text;
  // std::from_chars rejects a leading '+', so one is removed here: "+12" gives 12 and "-3" gives
  // -3.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A second '+' (as in "++12"), like an empty text, gives the default.
  if (digits.empty() || digits.front() == '+') return def;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing text ("12a") and values outside the int range also give the default.
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  return value;
}

std::string RenderText(const std::string& job, int width) {
  try {
    TJobDocument doc;
    // Valid JSON that is not an object prints nothing; a parse error or a malformed value ends in
    // the catch below.
    if (!ReadJob(job, doc)) return std::string();
    TTextLines lines(width);
    // The bold flag has no plain-text form and is ignored.
    ForEachHeaderLine(doc, [&](const std::string& line, bool) { lines.Add(line); });
    // Both separators print even when the header or the content is absent.
    lines.Separator();
    if (const TJsonValue* content = doc.Content) {
      for (size_t i = 0; i < content->Count(); ++i) {
        // Receipt items take two lines, the name and then the amount line; plain items take one
        // "name: value" line.
        const TJsonValue* item = &ItemObject(*content, i, "content");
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
    // Every failure ends as this one text without CR LF, and nothing rendered before it is kept.
    return std::string("Error formatting job: ") + e.what();
  }
}

// The bytes written before a failure are returned as they stand, without the feed and the cut.
std::string RenderEscPos(const std::string& job, const TEscposSettings& settings, const std::string& workerName) {
  std::string out;
  TEscposWriter w(out, settings.Width);
  try {
    w.Raw(kInit);
    if (!settings.CodePage.empty()) {
      w.Raw(kCodeTable);
      // A code page that is not a decimal number selects table 0, and larger numbers keep only
      // their low byte.
      w.Byte(unsigned(ParseDecimalProperty(settings.CodePage, 0)));
    }
    TJobDocument doc;
    // When the job is not an object, only the reset and the code table reach the printer, with no
    // feed or cut.
    if (!ReadJob(job, doc)) return out;

    ForEachHeaderLine(doc, [&](const std::string& line, bool title) {
      // The title's bold wraps the centre and left-align commands that Line writes around the
      // text.
      if (title) w.Raw(kBoldOn);
      w.Line(line, true);
      if (title) w.Raw(kBoldOff);
    });
    // Exactly the configured width, so it never wraps; a negative width makes it empty.
    const std::string separator(size_t(std::max(settings.Width, 0)), '-');
    w.Line(separator);
    if (const TJsonValue* content = doc.Content) {
      for (size_t i = 0; i < content->Count(); ++i) {
        const TJsonValue* item = &ItemObject(*content, i, "content");
        if (!doc.Receipt) {
          w.Line(Format("%s: %s", {ReadString(item, "name"), ReadString(item, "value")}));
          continue;
        }
        // Items are numbered from 1 in document order.
        w.Line(Format("%d. %s", {i + 1, ReadString(item, "name")}));
        // Measured without control bytes, as printed, so the amounts end at
        // the right margin.
        std::string code = StripControls(ReadString(item, "code"));
        std::string right = AmountLine(item, StripControls(ReadString(item, "amount")));
        // Signed, since the code and amounts can be wider than the paper. Width 32, code "A1" and
        // "2 x 3.00 = 6.00" leave a gap of 15 spaces; a negative gap is raised to one space and
        // Line then wraps the result.
        int64_t gap = int64_t(settings.Width) - int64_t(code.size()) - int64_t(right.size());
        w.Line(code + std::string(size_t(std::max<int64_t>(gap, 1)), ' ') + right);
      }
    }
    w.Line(separator);

    if (doc.Footer != nullptr) {
      ForEachFooterLine(doc, [&](const std::string& line, bool total) {
        if (total) w.Raw(kBoldOn);
        w.Line(line);
        if (total) w.Raw(kBoldOff);
      });
      std::string text;
      if (NestedValueText(doc.Header, "barcode", "\"header\".\"barcode\".\"value\"", text)) {
        // The length travels in one byte: a longer text would wrap it and
        // its remaining bytes would run as printer commands.
        if (text.size() > kMaxBarcodeBytes) {
          AppLogger->LogFmt(llError, "ESC/POS barcode of %u bytes for %s skipped: at most %u bytes fit",
                            {text.size(), workerName, kMaxBarcodeBytes});
        } else {
          w.Raw(kCentre);
          w.Raw(kCode128);
          // Only reached for 0 to 255 bytes, so the length byte never wraps.
          w.Byte(unsigned(text.size()));
          w.Raw(text);
          w.Raw("\n");
          w.Raw(kLeft);
        }
      }
      if (NestedValueText(doc.Footer, "qr", "\"footer\".\"qr\".\"value\"", text)) {
        // The raster path draws the code itself and has no byte limit here; only the printer's own
        // QR command is checked against kMaxNativeQrBytes.
        if (settings.SoftRender) {
          WriteSoftQr(w, text);
        } else if (text.size() > kMaxNativeQrBytes) {
          AppLogger->LogFmt(llError, "ESC/POS QR code of %u bytes for %s skipped: at most %u bytes fit",
                            {text.size(), workerName, kMaxNativeQrBytes});
        } else {
          WriteNativeQr(w, text);
        }
      }
    }
    w.Raw(kFeed);
    // The feed count is masked to one byte like every Byte value.
    w.Byte(unsigned(settings.FeedLines));
    w.Raw(kCut);
  } catch (const std::exception& e) {
    // Logged against the worker's name; nothing is raised to the caller.
    AppLogger->LogFmt(llError, "ESC/POS format error for %s: %s", {workerName, e.what()});
  }
  return out;
}
