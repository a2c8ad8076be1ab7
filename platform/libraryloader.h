#pragma once
// A shared library loaded at run time: the owner releases it once, when it is
// destroyed or given another library. Move-only, like TFileDescriptor.
//
// Libraries are loaded with every symbol resolved at once (RTLD_NOW), so a
// library that lacks something it needs fails here rather than at a later call,
// and locally (RTLD_LOCAL), so their names never shadow ours.

#include <string>

namespace platform {

class TLibrary {
 public:
  TLibrary() = default;
  ~TLibrary() { Release(); }
  TLibrary(TLibrary&& other) noexcept : Handle(other.Handle) { other.Handle = nullptr; }
  TLibrary& operator=(TLibrary&& other) noexcept;
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  // Loads the file: a name with a "/" is opened as that path, a bare name
  // through the system's library search order. On failure the owner stays
  // empty (a library held before is released first) and errorText holds the
  // system's message.
  bool Load(const std::string& fileName, std::string& errorText);
  // The address of an exported name, nullptr when the library has none.
  void* Symbol(const char* name) const;
  bool Loaded() const noexcept { return Handle != nullptr; }
  // Releases the library (if any); addresses taken from it are invalid afterwards.
  void Release() noexcept;

 private:
  void* Handle = nullptr;
};

}  // namespace platform
