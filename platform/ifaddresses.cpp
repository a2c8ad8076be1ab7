/*
 * Walks the getifaddrs list once and keeps, in list order, each IPv4 address of an up interface as
 * dotted-quad text; the unique_ptr frees the list on every return.
 */
#include "platform/ifaddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace platform {

std::vector<std::string> InterfaceIPv4Addresses() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (const ifaddrs* item = list; item; item = item->ifa_next) {
    // Checked before the cast below, which relies on AF_INET.
    if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET) continue;
    if (!(item->ifa_flags & IFF_UP)) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) result.emplace_back(text);
  }
  return result;
}

}  // namespace platform
