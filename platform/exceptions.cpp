/*
 * Each Exception records the raising thread's stack when constructed: backtrace takes the frames,
 * those of CaptureFrames and of exception constructors are skipped by reading their mangled names,
 * and the first frame left becomes the raise address. The remaining helpers format addresses and
 * turn backtrace_symbols lines into log text with demangled names. ExceptionClassName asks an own
 * exception for ClassName and demangles the type name of any other.
 */
#include "platform/exceptions.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace platform {

namespace {

constexpr int kMaxFrames = 48;

// True for a frame inside the constructor of an exception class: by the
// naming rule their names start with "E" (or are "Exception" itself).
bool IsExceptionConstructor(const char* symbol) {
  // Only nested names ("_ZN…") are examined; a free function's symbol never counts as a
  // constructor.
  const char* start = strstr(symbol, "(_ZN");
  if (!start) return false;
  const char* p = start + 4;
  std::string last;
  // Reads each length-prefixed component, keeping the last: "_ZN8platform8EOSErrorC2E…" gives
  // "platform" and "EOSError", and p then stops at "C2", so the frame counts.
  while (*p >= '0' && *p <= '9') {
    int length = 0;
    while (*p >= '0' && *p <= '9') length = length * 10 + (*p++ - '0');
    // A length running past the end of the text means the symbol is not one to read.
    if (static_cast<int>(strnlen(p, length)) < length) return false;
    last.assign(p, length);
    p += length;
  }
  // C1/C2: constructors; CI1/CI2: inherited constructors.
  return p[0] == 'C' && (p[1] == '1' || p[1] == '2' || p[1] == 'I') && !last.empty() && last[0] == 'E';
}

// GCC 12 reports a false -Wrestrict inside std::string's concatenation below
// when it optimises (a known GCC 12 fault with operator+ on a temporary
// string); the strings never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// noinline keeps this function a frame of its own, so the count of frames to skip stays fixed.
__attribute__((noinline)) std::vector<std::string> CaptureFrames(void** raiseAddress) {
  void* buffer[kMaxFrames];
  int count = backtrace(buffer, kMaxFrames);
  std::vector<std::string> frames;
  std::unique_ptr<char*, decltype(&free)> symbols(backtrace_symbols(buffer, count), &free);
  // The innermost frames are this function and the exception constructors;
  // the first frame after the last constructor is the code that raised.
  int first = 1;
  // Only the first 12 frames are examined, and first ends one past the last constructor:
  // CaptureFrames, Exception, EOSError, then the raiser gives first 3.
  for (int i = 0; symbols && i < count && i < 12; ++i)
    if (IsExceptionConstructor(symbols.get()[i])) first = i + 1;
  // With nothing left after the skipped frames, the raise address stays null and no frames are
  // kept.
  if (first >= count) return frames;
  *raiseAddress = buffer[first];
  for (int i = first; i < count; ++i)
    frames.emplace_back(symbols ? symbols.get()[i] : "[" + AddressText(buffer[i]) + "]");
  return frames;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

Exception::Exception(const std::string& message) : std::runtime_error(message), message_(message) {
  frames_ = CaptureFrames(&raiseAddress_);
}

Exception::~Exception() = default;

std::string ExceptionClassName(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &free);
  // When demangling fails, the raw type name is used.
  std::string name = (status == 0 && demangled) ? demangled.get() : typeid(e).name();
  auto pos = name.rfind("::");
  // "std::out_of_range" comes back as "out_of_range".
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

std::string AddressText(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016lx", reinterpret_cast<unsigned long>(address));
  return text;
}

std::string LogAddressText(const void* address) {
  char text[24];
  std::snprintf(text, sizeof text, "  $%016lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

std::string FrameText(const std::string& frame) {
  const size_t open = frame.rfind("[0x");
  const size_t close = frame.find(']', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return frame;
  // strtoull with base 16 accepts the "0x" prefix that follows the bracket.
  const void* address = reinterpret_cast<const void*>(std::strtoull(frame.c_str() + open + 1, nullptr, 16));
  std::string result = LogAddressText(address);
  // A frame that is only the bracketed address gives just the log address.
  if (open == 0) return result;
  const std::string where = frame.substr(0, frame.find_last_not_of(' ', open - 1) + 1);
  const size_t paren = where.find('(');
  const std::string module = where.substr(0, paren);
  std::string symbol;
  // Text between the parentheses is the symbol; "mod(+0x1f)" has an empty name, so no name or
  // offset is added.
  if (paren != std::string::npos && where.size() > paren + 1 && where.back() == ')')
    symbol = where.substr(paren + 1, where.size() - paren - 2);
  const size_t plus = symbol.rfind('+');
  std::string name = symbol.substr(0, plus);
  if (!name.empty()) {
    int status = 0;
    std::unique_ptr<char, decltype(&free)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                      &free);
    if (status == 0 && demangled) name = demangled.get();
    result += " " + name + (plus == std::string::npos ? "" : symbol.substr(plus));
  }
  const size_t slash = module.rfind('/');
  // Only the module's file name after its last slash is shown.
  if (!module.empty()) result += " (" + module.substr(slash == std::string::npos ? 0 : slash + 1) + ")";
  return result;
}

}  // namespace platform
