#pragma once
// A raw HTTP/1.1 client for tests on loopback: it can pick its source address
// (127.0.0.x) and send any bytes it likes; and a port that was free a moment ago.

#include <string>
#include <vector>

struct TRawResponse {
  int Status = 0;  // 0 when no answer came
  std::string Head;
  std::string Body;
};

// Sends the bytes on a new connection from sourceIp and reads until the
// server closes it (the request should say "Connection: close").
TRawResponse RawExchange(int port, const std::string& bytes, const std::string& sourceIp = "127.0.0.1",
                         int timeoutSeconds = 20);
// Reads one answer framed by its Content-Length from a kept-alive
// connection, waiting at most timeoutMs; Status 0 when none came whole.
TRawResponse ReadAnswer(int fd, int timeoutMs);
// Many connections read side by side: reads, without waiting, what has come
// on each one not yet ended into texts (ended[i] once the server has closed
// connection i); returns how many have ended.
size_t CollectAnswers(const std::vector<int>& fds, std::vector<std::string>& texts, std::vector<bool>& ended);
// The answer in text (a whole exchange as read); Status 0 when there is none.
TRawResponse ParseAnswer(const std::string& text);
// A complete request with "Connection: close"; key "" sends no X-API-KEY.
std::string RequestText(const std::string& method, const std::string& target, const std::string& key,
                        const std::string& extraHeaders = "", const std::string& body = "");
// A port that was free a moment ago, below the ports the kernel gives
// outgoing connections (a configured port of 0 is refused, so servers under
// test need a real one).
int FindFreePort();
