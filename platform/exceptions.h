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
  // Symbolised frames of the raising thread's stack, innermost first.
  const std::vector<std::string>& StackFrames() const { return frames_; }

 private:
  std::string message_;
  void* raiseAddress_ = nullptr;
  std::vector<std::string> frames_;
};

// The class name of any exception: ours by ClassName, others by a fixed word.
std::string ExceptionClassName(const std::exception& e);

// Text of a code address as the logs print it ("$00401A2B" style is Windows;
// here "0x" and sixteen hex digits).
std::string AddressText(const void* address);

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
