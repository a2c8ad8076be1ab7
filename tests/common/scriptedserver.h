#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 for tests of our HTTP client: it serves
// one connection at a time, records every request it read in full, and answers
// each with the next scripted reaction: raw answer bytes (at once or after a
// delay), a connection closed
// right after the request, or silence until the test ends (bounded).

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TScriptedRequest {
  std::string Method;
  std::string Target;
  std::string Head;  // request line and headers as received
  std::string Body;
  // The first value of a header, "" when absent; the name ignores ASCII case.
  std::string Header(const std::string& name) const;
};

struct TScriptedReaction {
  enum TKind { Answer, Drop, Silence } Kind = Answer;
  std::string Bytes;  // the whole answer for Answer
  int DelayMs = 0;    // an Answer goes out this long after the request arrived

  TScriptedReaction After(int ms) const {
    TScriptedReaction later = *this;
    later.DelayMs = ms;
    return later;
  }

  static TScriptedReaction Reply(int code, const std::string& reason, const std::string& body,
                                 const std::vector<std::string>& headers = {});
  static TScriptedReaction DropConnection() { return {Drop, "", 0}; }
  static TScriptedReaction Silent() { return {Silence, "", 0}; }
};

class TScriptedServer {
 public:
  TScriptedServer();
  ~TScriptedServer();
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  int Port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Reactions are used in order; when none is left, the default one answers.
  void Push(TScriptedReaction reaction);
  void SetDefault(TScriptedReaction reaction);
  std::vector<TScriptedRequest> Requests() const;

 private:
  void Run();
  void Serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;  // guards script_, default_, requests_
  std::deque<TScriptedReaction> script_;
  TScriptedReaction default_;
  std::vector<TScriptedRequest> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound and closed a moment ago).
int ClosedPort();
