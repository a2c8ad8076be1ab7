/*
 * Checks Md5Hex against known digests, from the empty string to a 20000-byte input that spans
 * several internal steps; a failure prints only the input's size.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

namespace {

TEST(Digest, Md5) {
  const struct {
    std::string content;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string(20000, 'a'), "9bb57f821953f3c232116e38badc8e96"},  // several 8192-byte steps
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.content), c.digest) << c.content.size();
}

}  // namespace
