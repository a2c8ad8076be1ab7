/*
 * Loads EUSignCP.so from Folder() and binds the control entry points the tests call. It throws
 * std::runtime_error when the file fails to load or any entry point is absent, and it resets the
 * library so each TStandIn starts from its initial state.
 */
#include "hardware/testutil_standin.h"

#include <stdexcept>

#ifndef EUSIGN_STANDIN_DIR
#define EUSIGN_STANDIN_DIR ""
#define EUSIGN_INCOMPLETE_DIR ""
#endif

namespace molvan {

namespace {

// Resolves one exported name and casts it to the function pointer type F. It throws instead of
// returning null, so no member is left unset.
template <typename F>
F Lookup(const platform::TLibrary& library, const char* name) {
  void* address = library.Symbol(name);
  if (!address) throw std::runtime_error(std::string("stand-in lacks ") + name);
  return reinterpret_cast<F>(address);
}

}  // namespace

std::string TStandIn::Folder() { return EUSIGN_STANDIN_DIR; }
std::string TStandIn::IncompleteFolder() { return EUSIGN_INCOMPLETE_DIR; }

TStandIn::TStandIn() {
  std::string error;
  if (!library_.Load(Folder() + "EUSignCP.so", error)) throw std::runtime_error("stand-in: " + error);
  reset_ = Lookup<TStandInReset>(library_, "StandInReset");
  setKeyExpiry_ = Lookup<TStandInSetKeyExpiry>(library_, "StandInSetKeyExpiry");
  failCall_ = Lookup<TStandInFailCall>(library_, "StandInFailCall");
  callCount_ = Lookup<TStandInCallCount>(library_, "StandInCallCount");
  outstanding_ = Lookup<TStandInOutstanding>(library_, "StandInOutstanding");
  fileStore_ = Lookup<TStandInFileStore>(library_, "StandInFileStore");
  reset_();
}

}  // namespace molvan
