/*
 * Computes an MD5 digest through OpenSSL's EVP interface, feeding the content in steps of 8192
 * bytes and writing each digest byte as two lower-case hex digits. The context is freed by its
 * unique_ptr on every path, thrown errors included.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/exceptions.h"

namespace platform {

namespace {
constexpr size_t kDigestStep = 8192;
}  // namespace

std::string Md5Hex(std::string_view content) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
    throw EOSError("MD5 is not available");
  // Empty content skips the loop and yields the digest of empty input.
  for (size_t offset = 0; offset < content.size(); offset += kDigestStep) {
    const size_t length = std::min(kDigestStep, content.size() - offset);
    if (EVP_DigestUpdate(context.get(), content.data() + offset, length) != 1)
      throw EOSError("MD5 digest update failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) throw EOSError("MD5 digest failed");
  std::string hex;
  for (unsigned int i = 0; i < digestLength; ++i) {
    char pair[3];
    // pair holds two hex digits and the terminating NUL.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace platform
