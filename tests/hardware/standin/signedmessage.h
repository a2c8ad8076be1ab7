#pragma once
// The "signed message" of the stand-in signing library: a binary wrapper that
// carries the data itself and a checksum over it, so that the fake fiscal
// server can prove a body was signed and recover the exact bytes signed.
//   "\x30\x80" "STANDIN" <length: 4 bytes little-endian> <data> <FNV-1a 64 of data, 8 bytes>

#include <cstdint>
#include <string>
#include <string_view>

namespace standin {

inline uint64_t Checksum(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

inline std::string WrapSigned(std::string_view data) {
  std::string out("\x30\x80STANDIN", 9);
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(data);
  uint64_t h = Checksum(data);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((h >> (8 * i)) & 0xFF);
  return out;
}

// The signed data, or false when the bytes are not a sound signed message.
inline bool UnwrapSigned(std::string_view message, std::string& data) {
  if (message.size() < 21 || message.substr(0, 9) != std::string_view("\x30\x80STANDIN", 9)) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(message[9 + i])) << (8 * i);
  if (message.size() != 21 + static_cast<size_t>(n)) return false;
  std::string_view body = message.substr(13, n);
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h |= static_cast<uint64_t>(static_cast<unsigned char>(message[13 + n + i])) << (8 * i);
  if (h != Checksum(body)) return false;
  data.assign(body);
  return true;
}

}  // namespace standin
