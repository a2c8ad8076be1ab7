#include "platform/exceptions.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace platform {

namespace {

constexpr int kMaxFrames = 48;

std::vector<std::string> CaptureFrames(int skip, void** raiseAddress) {
  void* buffer[kMaxFrames];
  int count = backtrace(buffer, kMaxFrames);
  std::vector<std::string> frames;
  if (count <= skip) return frames;
  *raiseAddress = buffer[skip];
  std::unique_ptr<char*, decltype(&free)> symbols(backtrace_symbols(buffer + skip, count - skip), &free);
  for (int i = 0; i < count - skip; ++i) {
    frames.emplace_back(symbols ? symbols.get()[i] : AddressText(buffer[skip + i]));
  }
  return frames;
}

}  // namespace

Exception::Exception(const std::string& message) : std::runtime_error(message), message_(message) {
  // Frame 0 is CaptureFrames, 1 this constructor (and possibly a derived one
  // inlined into it); 2 is the code that raised.
  frames_ = CaptureFrames(2, &raiseAddress_);
}

Exception::~Exception() = default;

std::string ExceptionClassName(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &free);
  std::string name = (status == 0 && demangled) ? demangled.get() : typeid(e).name();
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

std::string AddressText(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016lx", reinterpret_cast<unsigned long>(address));
  return text;
}

}  // namespace platform
