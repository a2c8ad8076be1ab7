/*
 * Checks that the host's interface IPv4 list includes loopback and that inet_pton accepts every
 * entry as a dotted quad.
 */
#include "platform/ifaddresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

TEST(InterfaceAddresses, ListsLoopbackAndOnlyDottedQuads) {
  std::vector<std::string> addresses = platform::InterfaceIPv4Addresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  for (const auto& address : addresses) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
  }
}
