/*
 * Wraps a dlopen handle with single ownership: Load replaces any held library, Symbol looks names
 * up in it, and Release closes it once and empties the owner, as moving empties the source.
 */
#include "platform/libraryloader.h"

#include <dlfcn.h>

namespace platform {

TLibrary& TLibrary::operator=(TLibrary&& other) noexcept {
  if (this != &other) {
    // Closes the library held here first, since its handle is overwritten next and could not be
    // closed afterwards.
    Release();
    Handle = other.Handle;
    other.Handle = nullptr;
  }
  return *this;
}

bool TLibrary::Load(const std::string& fileName, std::string& errorText) {
  Release();
  dlerror();  // a stale message must not be taken for this call's
  Handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle) return true;
  const char* message = dlerror();
  errorText = message ? message : "unknown error";
  return false;
}

void* TLibrary::Symbol(const char* name) const {
  if (!Handle) return nullptr;
  return dlsym(Handle, name);
}

void TLibrary::Release() noexcept {
  if (Handle) {
    dlclose(Handle);
    Handle = nullptr;
  }
}

}  // namespace platform
