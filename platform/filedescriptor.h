#pragma once
// Owner of one file descriptor: closes it exactly once, when the owner is
// destroyed or given another descriptor. Move-only, so a descriptor has one
// owner at a time; Release hands it over to a caller that closes it itself.

namespace platform {

class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int fd) noexcept : Fd(fd) {}
  ~TFileDescriptor() { Reset(); }

  TFileDescriptor(TFileDescriptor&& other) noexcept : Fd(other.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const noexcept { return Fd; }
  bool Valid() const noexcept { return Fd >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // Gives up ownership without closing; the owner is empty afterwards.
  int Release() noexcept {
    int fd = Fd;
    Fd = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes fd. Returns false when the
  // close reported an error (the descriptor is gone either way).
  bool Reset(int fd = -1) noexcept;

 private:
  int Fd = -1;
};

}  // namespace platform
