#pragma once
// The host's own IPv4 addresses, read from its network interfaces
// (getifaddrs). Resolving the host name is no substitute: on Debian it gives
// 127.0.1.1 from /etc/hosts.

#include <string>
#include <vector>

namespace platform {

// Dotted-quad texts of every interface that is up, in the order the system
// lists the interfaces, loopback included; empty when the list cannot be read.
std::vector<std::string> InterfaceIPv4Addresses();

}  // namespace platform
