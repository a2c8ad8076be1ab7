#include "replication/testutil_http.h"

namespace tervik {

namespace httptest {

TReply Call(int port, const std::string& method, const std::string& target, const std::string& key,
            const std::string& body) {
  // The history check may wait out a receiver's connect time-out.
  return RawExchange(port, RequestText(method, target, key, "", body), "127.0.0.1", 60);
}

}  // namespace httptest

}  // namespace tervik
