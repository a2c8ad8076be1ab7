#pragma once
// printf-like formatting with checked arguments: a placeholder whose argument
// is missing or of the wrong kind raises EConvertError instead of printing
// garbage. Placeholders: %s %d %u %x %f %e %g and %%, with optional "-" flag,
// width and ".precision" (%f defaults to two decimals).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

// One formatting argument.
class TFormatArg {
 public:
  enum class TKind { String, Signed, Unsigned, Float };

  TFormatArg(const char* v) : kind_(TKind::String), text_(v ? v : "") {}
  TFormatArg(std::string_view v) : kind_(TKind::String), text_(v) {}
  TFormatArg(const std::string& v) : kind_(TKind::String), text_(v) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  TFormatArg(T v) : kind_(TKind::Signed), signed_(v) {}
  template <
      typename T,
      std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
  TFormatArg(T v) : kind_(TKind::Unsigned), unsigned_(v) {}
  TFormatArg(bool) = delete;
  TFormatArg(double v) : kind_(TKind::Float), float_(v) {}
  TFormatArg(float v) : kind_(TKind::Float), float_(v) {}

  TKind Kind() const { return kind_; }
  const std::string& Text() const { return text_; }
  int64_t Signed() const { return signed_; }
  uint64_t Unsigned() const { return unsigned_; }
  double Float() const { return float_; }

 private:
  TKind kind_;
  std::string text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
};

// Raises EConvertError "Format '<fmt>' invalid or incompatible with argument".
std::string Format(std::string_view fmt, std::initializer_list<TFormatArg> args);

// The decimal separator used by %f, %e and %g; "." until set. The services set
// it once at start from the process locale's LC_NUMERIC.
char FormatDecimalSeparator();
void SetFormatDecimalSeparator(char separator);
// The decimal separator of the user's LC_NUMERIC, without touching the
// process locale; "." when there is none.
char LocaleDecimalSeparator();

}  // namespace platform
