#pragma once
// Peers with addresses other than loopback for tests, without touching the
// machine's network: a network namespace of the test's own, whose loopback
// interface is up and also holds the addresses asked for.

#include <functional>
#include <string>
#include <vector>

// Runs body on a thread of its own inside a new network namespace: "lo" is
// up with 127.0.0.1 and each of addresses (IPv4, each as a /32), so a socket
// bound to one of them reaches a server listening there under that peer
// address. Every thread the body starts stays in the namespace, which ends
// with the body's last socket. False, with the reason and body not run, when
// no namespace can be made (it needs CAP_SYS_ADMIN).
bool RunInPrivateNetwork(const std::vector<std::string>& addresses, const std::function<void()>& body,
                         std::string& error);
