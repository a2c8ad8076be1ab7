#pragma once
// A raw HTTP/1.1 client for the replication tests (loopback only) and a port
// that was free a moment ago.

#include <string>

namespace httptest {

struct TReply {
  int Status = 0;  // 0 when no answer came
  std::string Head;
  std::string Body;
};

// One request on a new connection with "Connection: close"; key "" sends no
// X-API-KEY header.
TReply Call(int port, const std::string& method, const std::string& target, const std::string& key = "",
            const std::string& body = "");

int FindFreePort();

}  // namespace httptest
