#pragma once
// The HTTP client on libcurl: one request per call on a connection of its own
// (one easy handle per exchange, so calls on different threads never share
// state), HTTP/1.1, redirects not followed, no decoding of the answer body.
//
// Time limits. Connecting, and every wait for the next bytes while sending or
// reading, end after TimeoutMs without progress, measured by the clock; the
// whole exchange ends after three times TimeoutMs, so an answer that drips
// forever ends too. The process calls HttpClientGlobalInit once in main,
// before any thread exists; libcurl is told never to use signals
// (CURLOPT_NOSIGNAL), so its time-outs are safe on any thread.
//
// Delivery. A failed exchange says whether the request certainly never reached
// the server (connection refused, host or proxy name not resolved, connect
// time-out): only such a request may be sent again without the risk of
// doing its work twice.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Once per process, before any thread starts; false when libcurl cannot start.
bool HttpClientGlobalInit();

struct THttpClientSettings {
  int TimeoutMs = 30000;
  // A SOCKS5 proxy (the proxy resolves the server's name) when the address is
  // not empty and the port above 0; the user and password authenticate to it
  // when the user is not empty. Without one, no proxy is used, whatever the
  // environment says.
  std::string ProxyAddress;
  int ProxyPort = 0;
  std::string ProxyUser;
  std::string ProxyPass;
  // Answers with a longer body fail (not delivered: false).
  size_t MaxBodyBytes = 16 * 1024 * 1024;
  // When set (from any thread) while the exchange runs, it ends within about
  // 50 ms as a failure ("Cancelled"); a service that stops does not wait for a
  // slow server's time limits. Not owned.
  const std::atomic<bool>* Cancel = nullptr;
  // When set: once the whole request has been sent, a cancel lets the
  // exchange wait for its answer until this TickCount() time. Not owned.
  const std::atomic<uint64_t>* AnswerWaitUntil = nullptr;
};

struct THttpClientResult {
  bool Answered = false;  // a status line and headers arrived, the body complete
  int StatusCode = 0;
  std::string ReasonPhrase;  // of the status line, trimmed
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, values trimmed
  std::string Body;                                          // exactly as received
  // Without an answer:
  bool TimedOut = false;      // a time limit ran out
  bool NotDelivered = false;  // the request certainly never reached the server
  bool Cancelled = false;     // ended by THttpClientSettings::Cancel
  bool RequestSent = false;   // the whole request went out (it may have been worked on)
  std::string ErrorText;      // libcurl's description of the failure

  // The first value of a header, "" when absent; the name ignores ASCII case.
  std::string Header(const std::string& name) const;
};

// Sends one request. headers are whole header lines ("Content-Encoding: gzip");
// contentType "" sends none. Never raises for a network failure.
THttpClientResult HttpRequest(const std::string& method, const std::string& url,
                              const std::vector<std::string>& headers, const std::string& contentType,
                              const std::string& body, const THttpClientSettings& settings);

}  // namespace platform
