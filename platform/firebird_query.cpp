/*
 * Runs SQL through libfbclient's DSQL calls and reads its results. ParseSQL turns ":NAME" and "?"
 * markers into plain "?" and maps each marker to a TFbParam. Prepare then describes the output
 * columns into TFbField buffers and checks the input parameters. ExecQuery binds the parameters
 * (writing BLOB targets first) and executes, and Next fetches rows until Eof. Text goes to the
 * server as CP1251 and comes back as UTF-8, except under character set 1 or through the Raw calls.
 * A SetSQL or SetRawSQL drops the prepared statement, so the next ExecQuery prepares it again.
 */
#include <ibase.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/asciitext.h"
#include "platform/cp1251.h"
#include "platform/firebird.h"
#include "platform/firebird_internal.h"

namespace platform {

namespace {

using namespace fbdetail;

// Columns of this character set are handed over as bytes, without CP1251 conversion.
constexpr int kCharSetOctets = 1;
// BLOB segment size for both reading and writing; it fits the unsigned short length the segment
// calls take.
constexpr size_t kSegmentSize = 32768;

// Points into block's storage, so any SizeDa on the same block makes earlier pointers and sqlvar
// bindings stale.
XSQLDA* Da(std::vector<char>& block) {
  return reinterpret_cast<XSQLDA*>(block.data());
}

// Zero-filled descriptor area with room for count variables, at least one; sqld is later filled in
// by describe calls and compared with sqln.
void SizeDa(std::vector<char>& block, int count) {
  if (count < 1) count = 1;
  block.assign(XSQLDA_LENGTH(count), 0);
  XSQLDA* da = Da(block);
  da->version = SQLDA_VERSION1;
  da->sqln = static_cast<ISC_SHORT>(count);
}

// 10 to the exponent by repeated multiplication; zero or a negative exponent gives 1, e.g.
// Pow10(3) is 1000.
int64_t Pow10(int exponent) {
  int64_t value = 1;
  while (exponent-- > 0) value *= 10;
  return value;
}

// GCC 12 reports a false -Wrestrict inside std::string's concatenation below
// when it optimises (a known GCC 12 fault with operator+ on a temporary
// string); the strings never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Decimal text of a scaled integer: -12345 at scale -2 gives "123.45" with a "-" in front, and 5
// at scale -3 is padded to "0005" and becomes "0.005". A scale of 0 or more just multiplies.
std::string FormatScaled(int64_t value, int scale) {
  if (scale >= 0) return std::to_string(value * Pow10(scale));
  int digits = -scale;
  bool negative = value < 0;
  // The magnitude as unsigned text, so that the smallest int64 survives.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string text = std::to_string(magnitude);
  // Pads so that at least one digit stays before the point.
  if (text.size() <= static_cast<size_t>(digits)) text.insert(0, digits - text.size() + 1, '0');
  text.insert(text.size() - digits, ".");
  return negative ? "-" + text : text;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Shortest text that reads back as the same double; 64 bytes is ample for any double.
std::string FormatDouble(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// isc_decode_sql_date fills a struct tm, whose years count from 1900 and months from 0.
std::string FormatDate(ISC_DATE date) {
  struct tm t {};
  isc_decode_sql_date(&date, &t);
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buffer;
}

// Seconds get four fraction digits, taken from the remainder of time modulo 10000.
std::string FormatTime(ISC_TIME time) {
  struct tm t {};
  isc_decode_sql_time(&time, &t);
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%04u", t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<unsigned>(time % 10000));
  return buffer;
}

// Whole-number text (optionally signed) or, failing that, a decimal number.
bool ParseNumber(const std::string& text, int64_t& whole, double& real, bool& isWhole) {
  // A leading '+' is skipped here, as from_chars does not accept one. "+42" reads as whole 42. "
  // 1.5 " stops the integer parse at '.', so it reads as real 1.5. An integer too large for int64
  // fails the first parse and is read as a double.
  const std::string_view t = platform::Trim(text);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, whole);
  if (r.ec == std::errc() && r.ptr == e) {
    isWhole = true;
    real = static_cast<double>(whole);
    return true;
  }
  auto d = std::from_chars(b, e, real);
  if (d.ec == std::errc() && d.ptr == e) {
    isWhole = false;
    return true;
  }
  return false;
}

// The number in a text column, for the numeric readers; kind names the
// expected value in the error ("integer", "floating point").
struct TTextNumber {
  int64_t Whole = 0;
  double Real = 0;
  bool IsWhole = false;
};

// The error quotes at most 100 characters of the text.
TTextNumber NumberFromText(const std::string& text, const char* kind) {
  TTextNumber number;
  if (!ParseNumber(text, number.Whole, number.Real, number.IsWhole))
    throw EFbError("'" + text.substr(0, 100) + "' is not a valid " + kind + " value");
  return number;
}

}  // namespace

// ---------------------------------------------------------------- TFbParam

void TFbParam::SetString(const std::string& utf8) {
  // UTF-8 is converted here once; BindParams sends text_ as stored.
  kind_ = TKind::Text;
  text_ = Utf8ToCp1251(utf8);
}

// Bytes are stored unconverted, for octet data or text already in the server's encoding.
void TFbParam::SetRaw(const std::string& bytes) {
  kind_ = TKind::Text;
  text_ = bytes;
}

void TFbParam::SetInt64(int64_t value) {
  kind_ = TKind::Integer;
  integer_ = value;
}

void TFbParam::SetDouble(double value) {
  kind_ = TKind::Float;
  float_ = value;
}

// Only kind_ decides nullness; the integer and float values left behind are ignored by BindParams.
void TFbParam::SetNull() {
  kind_ = TKind::Null;
  text_.clear();
}

// ---------------------------------------------------------------- TFbField

std::string TFbField::TextOf(bool convert) const {
  // A null column reads as empty text, the same as an empty string or SQL_NULL.
  if (null_) return "";
  const char* data = buffer_.data();
  switch (type_) {
    case SQL_TEXT: {
      // DescribeFields sizes a CHAR buffer to exactly sqllen, so the whole fixed width, padding
      // included, is returned.
      std::string bytes(data, buffer_.size());
      return convert && charSet_ != kCharSetOctets ? Cp1251ToUtf8(bytes) : bytes;
    }
    case SQL_VARYING: {
      short length = 0;
      // A VARCHAR buffer starts with a two-byte length, then the bytes; a negative length reads as
      // empty.
      memcpy(&length, data, sizeof length);
      std::string bytes(data + 2, static_cast<size_t>(std::max<short>(length, 0)));
      return convert && charSet_ != kCharSetOctets ? Cp1251ToUtf8(bytes) : bytes;
    }
    case SQL_BLOB:
      // Only BLOBs of subtype 1 are converted; blob_ was filled by ReadRow for this row.
      return convert && subType_ == 1 && charSet_ != kCharSetOctets ? Cp1251ToUtf8(blob_) : blob_;
    case SQL_BOOLEAN:
      return data[0] ? "TRUE" : "FALSE";
    case SQL_FLOAT: {
      float v;
      memcpy(&v, data, sizeof v);
      return FormatDouble(v);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double v;
      memcpy(&v, data, sizeof v);
      return FormatDouble(v);
    }
    case SQL_TYPE_DATE: {
      ISC_DATE v;
      memcpy(&v, data, sizeof v);
      return FormatDate(v);
    }
    case SQL_TYPE_TIME: {
      ISC_TIME v;
      memcpy(&v, data, sizeof v);
      return FormatTime(v);
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP v;
      memcpy(&v, data, sizeof v);
      return FormatDate(v.timestamp_date) + " " + FormatTime(v.timestamp_time);
    }
    case SQL_NULL:
      return "";
    default:
      // Integer types are formatted with their scale; any other type throws from AsInt64Unscaled.
      return FormatScaled(AsInt64Unscaled(), scale_);
  }
}

// The stored integer with no scale applied; memcpy avoids reading the buffer at an unaligned
// address.
int64_t TFbField::AsInt64Unscaled() const {
  const char* data = buffer_.data();
  switch (type_) {
    case SQL_SHORT: {
      int16_t v;
      memcpy(&v, data, sizeof v);
      return v;
    }
    case SQL_LONG: {
      int32_t v;
      memcpy(&v, data, sizeof v);
      return v;
    }
    case SQL_INT64: {
      int64_t v;
      memcpy(&v, data, sizeof v);
      return v;
    }
    default:
      throw EFbError("Column " + name_ + " has a type this layer cannot read");
  }
}

std::string TFbField::AsString() const {
  return TextOf(true);
}

std::string TFbField::AsRaw() const {
  return TextOf(false);
}

// Scaled integers round half away from zero. 125 at scale -1 gives quotient 12, remainder 5, and
// 10 >= 10, so 13. -125 gives -12 and -5, and -10 <= -10, so -13. -12345 at scale -2 stays -123.
int64_t TFbField::AsInt64() const {
  if (null_) return 0;
  switch (type_) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      int64_t v = AsInt64Unscaled();
      if (scale_ >= 0) return v * Pow10(scale_);
      int64_t divisor = Pow10(-scale_);
      int64_t quotient = v / divisor, remainder = v % divisor;
      // Half away from zero.
      if (remainder * 2 >= divisor) ++quotient;
      if (remainder * 2 <= -divisor) --quotient;
      return quotient;
    }
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return std::llround(AsDouble());
    case SQL_BOOLEAN:
      return buffer_[0] ? 1 : 0;
    default: {
      // Text columns are parsed; dates, times and text that is not a number throw here.
      TTextNumber number = NumberFromText(AsString(), "integer");
      return number.IsWhole ? number.Whole : std::llround(number.Real);
    }
  }
}

int32_t TFbField::AsInteger() const {
  int64_t v = AsInt64();
  // The full 64-bit value is computed first, so an overflow is reported instead of being
  // truncated.
  if (v < INT32_MIN || v > INT32_MAX) throw EFbError("Value of " + name_ + " is out of the 32-bit range");
  return static_cast<int32_t>(v);
}

double TFbField::AsDouble() const {
  if (null_) return 0;
  const char* data = buffer_.data();
  switch (type_) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      double v = static_cast<double>(AsInt64Unscaled());
      // Scale is applied in floating point, e.g. 12345 at scale -2 gives 123.45.
      return scale_ >= 0 ? v * static_cast<double>(Pow10(scale_)) : v / static_cast<double>(Pow10(-scale_));
    }
    case SQL_FLOAT: {
      float v;
      memcpy(&v, data, sizeof v);
      return v;
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double v;
      memcpy(&v, data, sizeof v);
      return v;
    }
    case SQL_BOOLEAN:
      return buffer_[0] ? 1 : 0;
    default:
      return NumberFromText(AsString(), "floating point").Real;
  }
}

// ---------------------------------------------------------------- TFbQuery

TFbQuery::TFbQuery(TFbDatabase& database, TFbTransaction& transaction)
    : database_(database), transaction_(transaction) {}

TFbQuery::~TFbQuery() {
  FreeStatement();
}

void TFbQuery::RaiseError(const intptr_t* status) {
  database_.RaiseError(status);
}

// Cursor state is reset even when nothing is prepared. A zero statement_ is what makes Prepare
// allocate a new one.
void TFbQuery::FreeStatement() {
  cursorOpen_ = false;
  eof_ = true;
  if (statement_ == 0) return;
  // A lost attachment's statements are freed with it.
  if (!database_.Lost()) {
    TCallMark mark(database_, TFbCall::Statement);
    ISC_STATUS_ARRAY status;
    isc_dsql_free_statement(status, &statement_, DSQL_drop);
  }
  statement_ = 0;
}

// Changing the text invalidates the prepared statement and every parameter value set before.
void TFbQuery::SetSQL(const std::string& sqlUtf8) {
  FreeStatement();
  raw_ = false;
  ParseSQL(sqlUtf8);
}

// No marker parsing is done, so a raw statement that declares parameters fails the count check in
// Prepare.
void TFbQuery::SetRawSQL(const std::string& bytes) {
  FreeStatement();
  raw_ = true;
  params_.clear();
  markers_.clear();
  fields_.clear();
  sql_ = bytes;
}

// Replaces ":NAME" and "?" outside literals, quoted names and comments by
// "?" and remembers which parameter each marker stands for.
void TFbQuery::ParseSQL(const std::string& in) {
  params_.clear();
  markers_.clear();
  fields_.clear();
  std::string out;
  out.reserve(in.size());
  const size_t n = in.size();
  size_t i = 0;
  // Copies input from i up to end unchanged and moves i there.
  auto copyUntil = [&](size_t end) {
    out.append(in, i, end - i);
    i = end;
  };
  while (i < n) {
    char c = in[i];
    char next = i + 1 < n ? in[i + 1] : '\0';
    // An unterminated literal copies the rest of the text as is.
    if (c == '\'' || c == '"') {
      // A doubled quote inside is part of the text; the scan simply restarts.
      size_t close = in.find(c, i + 1);
      copyUntil(close == std::string::npos ? n : close + 1);
    } else if (c == '-' && next == '-') {
      size_t eol = in.find('\n', i);
      copyUntil(eol == std::string::npos ? n : eol + 1);
    } else if (c == '/' && next == '*') {
      size_t close = in.find("*/", i + 2);
      copyUntil(close == std::string::npos ? n : close + 2);
    } else if ((c == 'q' || c == 'Q') && next == '\'' && i + 2 < n && (i == 0 || !IsIdentChar(in[i - 1]))) {
      // q'<delimiter>...<delimiter>' literals
      char open = in[i + 2];
      // Bracket delimiters close with their partner; any other character closes with itself.
      char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : open == '<' ? '>' : open;
      size_t pos = i + 3;
      while (pos + 1 < n && !(in[pos] == close && in[pos + 1] == '\'')) ++pos;
      // An unterminated q-literal is copied to the end without reading past it.
      copyUntil(std::min(n, pos + 2));
    } else if (c == ':' && IsIdentStart(next)) {
      size_t end = i + 1;
      while (end < n && IsIdentChar(in[end])) ++end;
      std::string name = AsciiUpper(in.substr(i + 1, end - i - 1));
      size_t index = 0;
      while (index < params_.size() && params_[index].name_ != name) ++index;
      if (index == params_.size()) params_.push_back(TFbParam(name));
      markers_.push_back(index);
      out += '?';
      i = end;
    } else if (c == '?') {
      params_.push_back(TFbParam(""));
      markers_.push_back(params_.size() - 1);
      out += '?';
      ++i;
    } else if (IsIdentChar(c)) {
      // Whole words, so that the "q" of a name is never taken for a q-literal.
      size_t end = i;
      while (end < n && IsIdentChar(in[end])) ++end;
      copyUntil(end);
    } else {
      out += c;
      ++i;
    }
  }
  // Conversion follows the scan, so all positions above are positions in the UTF-8 text.
  sql_ = Utf8ToCp1251(out);
}

// Indexes count distinct parameters, not markers, so a repeated name counts once.
TFbParam& TFbQuery::Param(size_t index) {
  if (index >= params_.size()) throw EFbError("Parameter index " + std::to_string(index) + " out of range");
  return params_[index];
}

// Nameless "?" parameters cannot be found by name.
TFbParam& TFbQuery::ParamByName(const std::string& name) {
  std::string key = AsciiUpper(name);
  for (auto& p : params_)
    if (p.name_ == key) return p;
  throw EFbError("Parameter " + name + " not found");
}

// Does nothing while a statement is prepared, so repeated ExecQuery calls reuse it.
void TFbQuery::Prepare() {
  if (statement_ != 0) return;
  database_.RequireHandle();
  if (sql_.empty()) throw EFbError("Empty SQL statement");
  // The prepare call takes a 16-bit length; a longer text goes as a
  // NUL-terminated one (length 0), which the server accepts up to its own
  // limit. Such a text must not hold a NUL of its own, or it would be cut.
  const bool terminated = sql_.size() > 65535;
  if (terminated && sql_.find('\0') != std::string::npos)
    throw EFbError("Statement text longer than 65535 bytes contains a NUL byte");
  TCallMark mark(database_, TFbCall::Statement);
  ISC_STATUS_ARRAY status;
  uint32_t handle = 0;
  if (isc_dsql_allocate_statement(status, database_.Handle(), &handle)) RaiseError(status);
  // Stored before the prepare, so the catch below drops the handle if any later step fails.
  statement_ = handle;
  try {
    // A one-column area is tried first, then it is enlarged and described again when the statement
    // has more columns.
    SizeDa(outDa_, 1);
    if (isc_dsql_prepare(status, transaction_.Handle(), &statement_,
                         terminated ? 0 : static_cast<unsigned short>(sql_.size()), sql_.c_str(),
                         SQL_DIALECT_V6, Da(outDa_)))
      RaiseError(status);
    if (Da(outDa_)->sqld > Da(outDa_)->sqln) {
      SizeDa(outDa_, Da(outDa_)->sqld);
      if (isc_dsql_describe(status, &statement_, SQLDA_VERSION1, Da(outDa_))) RaiseError(status);
    }
    DescribeFields();

    // Sized by the marker count, with a second describe if the server reports more.
    SizeDa(inDa_, static_cast<int>(markers_.size()));
    if (isc_dsql_describe_bind(status, &statement_, SQLDA_VERSION1, Da(inDa_))) RaiseError(status);
    if (Da(inDa_)->sqld > Da(inDa_)->sqln) {
      SizeDa(inDa_, Da(inDa_)->sqld);
      if (isc_dsql_describe_bind(status, &statement_, SQLDA_VERSION1, Da(inDa_))) RaiseError(status);
    }
    if (static_cast<size_t>(Da(inDa_)->sqld) != markers_.size())
      throw EFbError("The statement has " + std::to_string(Da(inDa_)->sqld) + " parameters, " +
                     std::to_string(markers_.size()) + " expected");
    inTypes_.clear();
    for (int i = 0; i < Da(inDa_)->sqld; ++i) {
      const XSQLVAR& v = Da(inDa_)->sqlvar[i];
      // The null flag bit is masked off, leaving the bare type for BindParams to compare.
      inTypes_.push_back({v.sqltype & ~1, v.sqlsubtype, v.sqlscale});
    }

    // The info reply is the item byte, a two-byte length, then the statement type in little-endian
    // order.
    char item = isc_info_sql_stmt_type;
    char info[16] = {};
    if (isc_dsql_sql_info(status, &statement_, 1, &item, sizeof info, info)) RaiseError(status);
    statementType_ = 0;
    if (info[0] == isc_info_sql_stmt_type) {
      short length = static_cast<short>(isc_vax_integer(info + 1, 2));
      statementType_ = static_cast<int>(isc_vax_integer(info + 3, length));
    }
  } catch (...) {
    FreeStatement();
    throw;
  }
}

// Each column's sqldata and sqlind point into fields_, so fields_ must not be reallocated until
// the next Prepare.
void TFbQuery::DescribeFields() {
  XSQLDA* da = Da(outDa_);
  fields_.assign(da->sqld, TFbField());
  for (int i = 0; i < da->sqld; ++i) {
    XSQLVAR& v = da->sqlvar[i];
    TFbField& f = fields_[i];
    f.name_.assign(v.aliasname, std::max<short>(v.aliasname_length, 0));
    f.type_ = v.sqltype & ~1;
    f.scale_ = v.sqlscale;
    f.subType_ = v.sqlsubtype;
    // A BLOB's character set is carried in sqlscale; for other types it is the low byte of the
    // subtype.
    f.charSet_ = f.type_ == SQL_BLOB ? v.sqlscale : (v.sqlsubtype & 0xFF);
    size_t size = static_cast<size_t>(std::max<short>(v.sqllen, 0));
    if (f.type_ == SQL_VARYING) size += 2;
    // Buffers get at least 8 bytes, except CHAR buffers, which are cut back to their exact width
    // for TextOf.
    f.buffer_.assign(std::max<size_t>(size, 8), 0);
    if (f.type_ == SQL_TEXT) f.buffer_.resize(size);
    v.sqldata = f.buffer_.data();
    v.sqlind = &f.indicator_;
    v.sqltype = static_cast<ISC_SHORT>(v.sqltype | 1);  // always ask for the null indicator
  }
}

// blobId is the 8-byte BLOB id in the column buffer. isc_segment means the segment was only partly
// read and more follows; isc_segstr_eof ends the loop.
std::string TFbQuery::ReadBlob(const void* blobId) {
  ISC_STATUS_ARRAY status;
  uint32_t blob = 0;
  ISC_QUAD id;
  memcpy(&id, blobId, sizeof id);
  if (isc_open_blob2(status, database_.Handle(), transaction_.Handle(), &blob, &id, 0, nullptr))
    RaiseError(status);
  std::string content;
  std::vector<char> segment(kSegmentSize);
  for (;;) {
    unsigned short got = 0;
    ISC_STATUS rc =
        isc_get_segment(status, &blob, &got, static_cast<unsigned short>(segment.size()), segment.data());
    if (rc != 0 && rc != isc_segment) {
      if (rc == isc_segstr_eof) break;
      // The blob is closed before raising, and its own status is dropped so that the original
      // error is reported.
      ISC_STATUS_ARRAY ignored;
      isc_close_blob(ignored, &blob);
      RaiseError(status);
    }
    content.append(segment.data(), got);
  }
  if (isc_close_blob(status, &blob)) RaiseError(status);
  return content;
}

// Empty bytes give a BLOB with no segments. The id is written to blobId only after a successful
// close.
void TFbQuery::WriteBlob(const std::string& bytes, void* blobId) {
  ISC_STATUS_ARRAY status;
  uint32_t blob = 0;
  ISC_QUAD id{};
  if (isc_create_blob2(status, database_.Handle(), transaction_.Handle(), &blob, &id, 0, nullptr))
    RaiseError(status);
  for (size_t pos = 0; pos < bytes.size(); pos += kSegmentSize) {
    size_t length = std::min(kSegmentSize, bytes.size() - pos);
    if (isc_put_segment(status, &blob, static_cast<unsigned short>(length), bytes.data() + pos)) {
      ISC_STATUS_ARRAY ignored;
      // Cancelled rather than closed, so the failed BLOB is discarded.
      isc_cancel_blob(ignored, &blob);
      RaiseError(status);
    }
  }
  if (isc_close_blob(status, &blob)) RaiseError(status);
  memcpy(blobId, &id, sizeof id);
}

void TFbQuery::BindParams() {
  XSQLDA* da = Da(inDa_);
  size_t count = markers_.size();
  // The buffers belong to the query and must live until the execute that reads them.
  inBuffers_.assign(count, std::string());
  inIndicators_.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    XSQLVAR& v = da->sqlvar[i];
    const TFbParam& p = params_[markers_[i]];
    const TInType& described = inTypes_[i];
    std::string& buffer = inBuffers_[i];
    short& indicator = inIndicators_[i];
    v.sqlind = &indicator;
    v.sqlscale = 0;
    v.sqlsubtype = 0;

    std::string text;
    switch (p.kind_) {
      case TFbParam::TKind::Null:
        // A null is sent as zero-length text with indicator -1, whatever the target type.
        buffer.assign(8, '\0');
        v.sqltype = SQL_TEXT | 1;
        v.sqllen = 0;
        indicator = -1;
        v.sqldata = buffer.data();
        continue;
      case TFbParam::TKind::Integer:
        // Numbers go in binary, except to a BLOB target, which gets their decimal text.
        if (described.type != SQL_BLOB) {
          buffer.assign(reinterpret_cast<const char*>(&p.integer_), sizeof p.integer_);
          v.sqltype = SQL_INT64 | 1;
          v.sqllen = sizeof(int64_t);
          v.sqldata = buffer.data();
          continue;
        }
        text = std::to_string(p.integer_);
        break;
      case TFbParam::TKind::Float:
        if (described.type != SQL_BLOB) {
          buffer.assign(reinterpret_cast<const char*>(&p.float_), sizeof p.float_);
          v.sqltype = SQL_DOUBLE | 1;
          v.sqllen = sizeof(double);
          v.sqldata = buffer.data();
          continue;
        }
        text = FormatDouble(p.float_);
        break;
      case TFbParam::TKind::Text:
        text = p.text_;
        break;
    }
    // The text becomes a new BLOB in this transaction, and its id is what gets bound.
    if (described.type == SQL_BLOB) {
      buffer.assign(sizeof(ISC_QUAD), '\0');
      WriteBlob(text, buffer.data());
      v.sqltype = SQL_BLOB | 1;
      v.sqllen = sizeof(ISC_QUAD);
      v.sqlsubtype = described.subType;
      v.sqlscale = described.scale;
    } else {
      // 32767 is the most that the signed 16-bit sqllen holds.
      if (text.size() > 32767)
        throw EFbError("Text of parameter " + (p.name_.empty() ? std::to_string(i + 1) : p.name_) +
                       " is longer than 32767 bytes");
      buffer = text;
      v.sqltype = SQL_TEXT | 1;
      v.sqllen = static_cast<ISC_SHORT>(text.size());
      // Text keeps the character set the server described for a text
      // target; for other targets it is plain characters to convert.
      if (described.type == SQL_TEXT || described.type == SQL_VARYING) v.sqlsubtype = described.subType;
    }
    // Set last, after any reassignment of buffer could have moved its bytes.
    v.sqldata = buffer.data();
  }
}

void TFbQuery::ReadRow() {
  for (auto& f : fields_) {
    // Every BLOB column is read in full for each row, one open of the BLOB per column.
    f.null_ = f.indicator_ < 0;
    f.blob_.clear();
    if (!f.null_ && f.type_ == SQL_BLOB) f.blob_ = ReadBlob(f.buffer_.data());
  }
}

void TFbQuery::ExecQuery() {
  transaction_.RequireActive();
  database_.RequireHandle();
  TCallMark mark(database_, TFbCall::Statement);
  // Close, then Prepare, then BindParams, because BindParams needs inDa_ and inTypes_ from
  // Prepare.
  Close();
  Prepare();
  BindParams();
  ISC_STATUS_ARRAY status;
  const XSQLDA* in = markers_.empty() ? nullptr : Da(inDa_);
  bool returnsRows =
      statementType_ == isc_info_sql_stmt_select || statementType_ == isc_info_sql_stmt_select_for_upd;
  if (returnsRows) {
    if (isc_dsql_execute(status, transaction_.Handle(), &statement_, SQL_DIALECT_V6, in)) RaiseError(status);
    cursorOpen_ = true;
    eof_ = false;
    // The first row is fetched at once, so Eof is already right after ExecQuery.
    Next();
  } else if (statementType_ == isc_info_sql_stmt_exec_procedure && !fields_.empty()) {
    // An EXECUTE PROCEDURE with outputs returns its single row straight into outDa_, with no
    // cursor.
    if (isc_dsql_execute2(status, transaction_.Handle(), &statement_, SQL_DIALECT_V6, in, Da(outDa_)))
      RaiseError(status);
    ReadRow();
    eof_ = false;
  } else {
    if (isc_dsql_execute(status, transaction_.Handle(), &statement_, SQL_DIALECT_V6, in)) RaiseError(status);
    eof_ = true;
  }
}

bool TFbQuery::Next() {
  if (!cursorOpen_) {
    eof_ = true;
    return false;
  }
  database_.RequireHandle();
  TCallMark mark(database_, TFbCall::Read);
  ISC_STATUS_ARRAY status;
  ISC_STATUS rc = isc_dsql_fetch(status, &statement_, SQLDA_VERSION1, Da(outDa_));
  // Status 100 means no more rows; any other nonzero status is raised.
  if (rc == 100) {
    eof_ = true;
    return false;
  }
  if (rc != 0) RaiseError(status);
  ReadRow();
  eof_ = false;
  return true;
}

// DSQL_close keeps the statement prepared for the next ExecQuery; only the cursor ends.
void TFbQuery::Close() {
  eof_ = true;
  if (!cursorOpen_) return;
  cursorOpen_ = false;
  if (database_.Lost()) return;
  TCallMark mark(database_, TFbCall::Statement);
  ISC_STATUS_ARRAY status;
  // A commit has already closed the cursor; that error is of no interest.
  isc_dsql_free_statement(status, &statement_, DSQL_close);
}

const TFbField& TFbQuery::Field(int index) const {
  if (index < 0 || index >= FieldCount())
    throw EFbError("Field index " + std::to_string(index) + " out of range");
  return fields_[index];
}

const TFbField& TFbQuery::FieldByName(const std::string& name) const {
  std::string key = AsciiUpper(name);
  for (const auto& f : fields_)
    if (AsciiUpper(f.name_) == key) return f;
  throw EFbError("Field " + name + " not found");
}

// The reply is the item byte and a two-byte total length, then sub-items of code, two-byte length
// and value. Only the insert, update and delete counts are summed, so select counts are left out.
int64_t TFbQuery::RowsAffected() {
  if (statement_ == 0) return 0;
  database_.RequireHandle();
  TCallMark mark(database_, TFbCall::Read);
  ISC_STATUS_ARRAY status;
  char item = isc_info_sql_records;
  char info[64] = {};
  if (isc_dsql_sql_info(status, &statement_, 1, &item, sizeof info, info)) RaiseError(status);
  if (info[0] != isc_info_sql_records) return 0;
  int64_t total = 0;
  const char* p = info + 3;
  const char* end = info + sizeof info;
  while (p < end && *p != isc_info_end) {
    char code = *p++;
    short length = static_cast<short>(isc_vax_integer(p, 2));
    p += 2;
    int64_t value = isc_vax_integer(p, length);
    p += length;
    if (code == isc_info_req_insert_count || code == isc_info_req_update_count ||
        code == isc_info_req_delete_count)
      total += value;
  }
  return total;
}

// Runs in a transaction scope of its own and commits only after every row has been passed to
// eachRow.
void TFbQuery::ReadRows(const std::function<void(const TFbQuery&)>& eachRow) {
  TFbTransactionScope scope(transaction_);
  ExecQuery();
  for (; !Eof(); Next()) eachRow(*this);
  Close();
  scope.Commit();
}

}  // namespace platform
