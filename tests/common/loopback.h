#pragma once
// Plain TCP connections to a server under test on loopback.

#include <string>

// A connection from sourceIp (127.0.0.x) to the port on 127.0.0.1; -1 when it
// fails. The caller closes it.
int ConnectFrom(const std::string& sourceIp, int port);
