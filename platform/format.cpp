/*
 * Expands a printf-like format string against a list of typed arguments, one placeholder at a
 * time, and throws EConvertError when an argument is missing, has the wrong kind, or the spec is
 * malformed. Integers are printed as plain digits, then zero-padded to the precision, and the sign
 * is added by hand. Floats go through snprintf with a spec built here, and every '.' is then
 * swapped for the shared separator. Width padding is applied last, to every piece. The separator
 * is a process-wide atomic that callers set, for example from LocaleDecimalSeparator.
 */
#include "platform/format.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "platform/exceptions.h"

namespace platform {

namespace {

// Shared by all threads; being atomic, a Set on one thread while another formats is not a data
// race.
std::atomic<char> decimalSeparator{'.'};

[[noreturn]] void Invalid(std::string_view fmt) {
  throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

// Pads only up to width; text already that wide, or width -1 when none was given, comes back
// unchanged, e.g. "ab" with width 5 and left gives "ab   ".
std::string Pad(std::string text, bool left, int width) {
  if (width > 0 && static_cast<int>(text.size()) < width) {
    std::string fill(width - text.size(), ' ');
    text = left ? text + fill : fill + text;
  }
  return text;
}

// snprintf returns the full length it needed, so a 600-character result gets a 601-byte vector and
// a second call; a negative return yields "".
std::string Printf(const char* spec, double value) {
  char buffer[512];
  int n = std::snprintf(buffer, sizeof buffer, spec, value);
  if (n < 0) return std::string();
  if (n < static_cast<int>(sizeof buffer)) return std::string(buffer, n);
  std::vector<char> big(n + 1);
  std::snprintf(big.data(), big.size(), spec, value);
  return std::string(big.data(), n);
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<TFormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16);
  auto next = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    // A trailing lone '%' has no conversion character.
    if (i >= fmt.size()) Invalid(fmt);
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool left = false;
    if (fmt[i] == '-') {
      left = true;
      ++i;
    }
    int width = -1, precision = -1;
    // Leaves target at -1 when no digit follows, so an absent number differs from an explicit 0;
    // rejecting values past 4096 as they grow also keeps the accumulation from overflowing.
    auto readNumber = [&](int& target) {
      if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        target = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
          target = target * 10 + (fmt[i++] - '0');
          if (target > 4096) Invalid(fmt);
        }
      }
    };
    readNumber(width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      precision = 0;
      readNumber(precision);
    }
    if (i >= fmt.size()) Invalid(fmt);
    char type = fmt[i++];
    // More placeholders than arguments throws; arguments left over are ignored.
    if (next == args.end()) Invalid(fmt);
    const TFormatArg& arg = *next++;
    std::string piece;
    switch (type) {
      case 's':
        if (arg.Kind() != TFormatArg::TKind::String) Invalid(fmt);
        piece = arg.Text();
        // "%.3s" of "abcdef" gives "abc".
        if (precision >= 0 && static_cast<int>(piece.size()) > precision) piece.resize(precision);
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        bool negative = false;
        uint64_t magnitude = 0;
        if (arg.Kind() == TFormatArg::TKind::Signed) {
          int64_t v = arg.Signed();
          if (type == 'd') {
            negative = v < 0;
            // Negating in unsigned arithmetic also handles INT64_MIN, whose magnitude has no
            // int64_t value.
            magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          } else {
            // Unsigned views of a negative number use its 32-bit pattern when it fits.
            magnitude = (v >= INT32_MIN && v < 0) ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
          }
        } else if (arg.Kind() == TFormatArg::TKind::Unsigned) {
          magnitude = arg.Unsigned();
        } else {
          Invalid(fmt);
        }
        char digits[32];
        if (type == 'x' || type == 'X')
          std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(magnitude));
        else
          std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(magnitude));
        std::string number = digits;
        // Precision here is a minimum digit count: "%.4d" of -7 gives "0007" and then "-0007".
        if (precision > 0 && static_cast<int>(number.size()) < precision)
          number = std::string(precision - number.size(), '0') + number;
        piece = negative ? "-" + number : number;
        break;
      }
      case 'f':
      case 'e':
      case 'g': {
        double v;
        if (arg.Kind() == TFormatArg::TKind::Float)
          v = arg.Float();
        else
          Invalid(fmt);
        // Defaults are 2 decimals for f and e and 15 for g, so "%f" of 3.14159 builds "%.2f" and
        // gives "3.14"; width is left to Pad.
        std::string spec = "%." + std::to_string(precision < 0 ? (type == 'g' ? 15 : 2) : precision) + type;
        piece = Printf(spec.c_str(), v);
        char separator = decimalSeparator.load();
        if (separator != '.') {
          for (char& ch : piece)
            if (ch == '.') ch = separator;
        }
        break;
      }
      default:
        Invalid(fmt);
    }
    out += Pad(std::move(piece), left, width);
  }
  return out;
}

char FormatDecimalSeparator() {
  return decimalSeparator.load();
}

void SetFormatDecimalSeparator(char separator) {
  decimalSeparator.store(separator);
}

char LocaleDecimalSeparator() {
  // Builds a separate locale object from the environment's LC_NUMERIC, so the process locale is
  // left as it is.
  locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return '.';
  const char* radix = nl_langinfo_l(RADIXCHAR, loc);
  // Only a one-byte radix fits in a char; a longer one, or none, falls back to '.'.
  char result = (radix && radix[0] && !radix[1]) ? radix[0] : '.';
  freelocale(loc);
  return result;
}

}  // namespace platform
