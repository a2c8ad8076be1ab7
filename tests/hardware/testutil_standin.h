#pragma once
// The stand-in signing library as the tests drive it: the same file the
// registrar loads (EUSIGN_STANDIN_DIR), opened once more for its control
// functions; both handles reach one instance in the process.

#include <cstdint>
#include <string>

#include "hardware/standin/standin.h"
#include "platform/libraryloader.h"

namespace molvan {

class TStandIn {
 public:
  TStandIn();  // opens it and resets it
  static std::string Folder();            // with its trailing "/"
  static std::string IncompleteFolder();  // the build that lacks one name

  void Reset() { reset_(); }
  void SetKeyExpiry(int year, int month, int day, int hour, int minute) {
    setKeyExpiry_(year, month, day, hour, minute);
  }
  void FailCall(const char* entryName, uint32_t code) { failCall_(entryName, code); }
  int CallCount(const char* entryName) { return callCount_(entryName); }
  int Outstanding() { return outstanding_(); }
  std::string FileStore(uint32_t* values) { return fileStore_(values); }

 private:
  platform::TLibrary library_;
  TStandInReset reset_ = nullptr;
  TStandInSetKeyExpiry setKeyExpiry_ = nullptr;
  TStandInFailCall failCall_ = nullptr;
  TStandInCallCount callCount_ = nullptr;
  TStandInOutstanding outstanding_ = nullptr;
  TStandInFileStore fileStore_ = nullptr;
};

}  // namespace molvan
