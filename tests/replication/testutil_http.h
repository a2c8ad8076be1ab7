#pragma once
// A raw HTTP/1.1 client for the replication tests (loopback only) and a port
// that was free a moment ago.

#include <string>

#include "common/rawhttp.h"

namespace tervik {

namespace httptest {

using TReply = TRawResponse;

// One request on a new connection with "Connection: close"; key "" sends no
// X-API-KEY header.
TReply Call(int port, const std::string& method, const std::string& target, const std::string& key = "",
            const std::string& body = "");

using ::FindFreePort;

}  // namespace httptest

}  // namespace tervik
