#pragma once
// Exception base of the whole system: carries the class name that the logs
// show ("EYamlParseError"), the address it was raised at and the stack frames,
// so that an unexpected failure in a request handler can be traced from the log.

#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message);
  ~Exception() override;

  // The class name without namespace, as the logs print it.
  virtual const char* ClassName() const { return "Exception"; }
  const std::string& Message() const { return message_; }
  // Address of the code that raised the exception (the caller of the constructor).
  void* RaiseAddress() const { return raiseAddress_; }
  // The raising thread's stack, innermost first, one frame a string as the C
  // library symbolises it: "module(symbol+0x1f) [0x000055d0c0de1234]", or
  // "[0x000055d0c0de1234]" alone when it could not. FrameText makes log text.
  const std::vector<std::string>& StackFrames() const { return frames_; }

 private:
  std::string message_;
  void* raiseAddress_ = nullptr;
  std::vector<std::string> frames_;
};

// The class name of any exception: ours by ClassName, others by a fixed word.
std::string ExceptionClassName(const std::exception& e);

// A code address as the symbolised frames hold it: "0x" and sixteen
// lower-case hex digits.
std::string AddressText(const void* address);
// A code address as the logs print it: two blanks, "$" and sixteen upper-case
// hex digits ("  $000055D0C0DE1234").
std::string LogAddressText(const void* address);
// A frame of StackFrames as the logs print it: the log address text, then the
// demangled function with its offset and the module's file name when they are
// known ("  $000055D0C0DE1234 TFoo::Bar()+0x1f (tervik)"). Text of any other
// shape comes back unchanged.
std::string FrameText(const std::string& frame);

}  // namespace platform

// Declares an exception class with its own class name.
#define DECLARE_EXCEPTION(Name, Base)                        \
  class Name : public Base {                                 \
   public:                                                   \
    using TBaseException = Base;                             \
    using TBaseException::TBaseException;                    \
    const char* ClassName() const override { return #Name; } \
  }

namespace platform {
DECLARE_EXCEPTION(EConvertError, Exception);  // formatting and conversion failures
DECLARE_EXCEPTION(EOSError, Exception);       // failed system calls
}  // namespace platform
