/*
 * A loopback HTTP server for tests that handles one connection at a time. A background thread
 * accepts each connection, reads one request framed by Content-Length, records it, and takes the
 * next queued reaction, or the default 200 JSON reply when the queue is empty. That reaction
 * answers after a delay, stays silent, or, for any other kind, closes without answering. lock_
 * guards the queue, the default and the recorded requests between the test thread and the server
 * thread, and stop_ ends the accept loop and any answer delay or silence in progress.
 */
#include "common/scriptedserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr int kReadLimitMs = 5000;      // longest wait for request bytes
constexpr int kSilenceLimitMs = 15000;  // a silent answer never outlives this

// Binds port 0 so the kernel picks a free port, which getsockname reads back into port; -1 when
// bind or listen fails.
int ListenOnLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// True when poll reports any event within ms, and the peer closing counts as one.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

std::string TScriptedRequest::Header(const std::string& name) const {
  // Header lines start after the request line, so the search begins at the first CRLF.
  size_t pos = Head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < Head.size()) {
    size_t start = pos + 2;
    size_t end = Head.find("\r\n", start);
    std::string line = Head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    // The name must match the text before the colon exactly, ignoring case, so "Content-Length"
    // does not match "Content-Length-X".
    if (colon != std::string::npos && colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      // Leading spaces of the value are skipped; tabs and trailing spaces are kept.
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end;
  }
  return "";
}

TScriptedReaction TScriptedReaction::Reply(int code, const std::string& reason, const std::string& body,
                                           const std::vector<std::string>& headers) {
  std::string bytes = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  for (const auto& h : headers) bytes += h + "\r\n";
  // Content-Length and Connection: close always follow the given headers, and DelayMs is 0.
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return {Answer, bytes, 0};
}

TScriptedServer::TScriptedServer() {
  // The default is set before the thread starts, so the first request already sees it.
  default_ = TScriptedReaction::Reply(200, "OK", "{}", {"Content-Type: application/json"});
  listenFd_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Run(); });
}

TScriptedServer::~TScriptedServer() {
  // Setting stop_ ends Run's 50 ms accept polls and Serve's delay and silence waits, but a request
  // still being read can hold up join for up to 5 s.
  stop_ = true;
  thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

void TScriptedServer::Push(TScriptedReaction reaction) {
  std::lock_guard<std::mutex> guard(lock_);
  script_.push_back(std::move(reaction));
}

void TScriptedServer::SetDefault(TScriptedReaction reaction) {
  std::lock_guard<std::mutex> guard(lock_);
  default_ = std::move(reaction);
}

std::vector<TScriptedRequest> TScriptedServer::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void TScriptedServer::Run() {
  while (!stop_) {
    if (!WaitReadable(listenFd_, 50)) continue;
    // Connections are served one at a time on this thread; others wait in the listen backlog of
    // 16.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

void TScriptedServer::Serve(int fd) {
  std::string data;
  char buffer[65536];
  size_t headEnd = std::string::npos;
  size_t need = 0;
  while (true) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        TScriptedRequest probe;
        // The probe head keeps the CRLF of the last header line so that Header can find that line.
        probe.Head = data.substr(0, headEnd + 2);
        std::string length = probe.Header("Content-Length");
        // need is the total size of head, blank line and body; for example, a head ending at 50
        // with Content-Length 10 gives 64.
        need = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
      }
    }
    if (headEnd != std::string::npos && data.size() >= need) break;
    // A client silent for 5 s, or one that closes before the request is whole, is dropped without
    // being recorded.
    if (!WaitReadable(fd, kReadLimitMs)) return;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }
  TScriptedRequest request;
  request.Head = data.substr(0, headEnd + 2);
  // Bytes beyond need, such as a pipelined second request, are ignored.
  request.Body = data.substr(headEnd + 4, need - headEnd - 4);
  size_t sp1 = request.Head.find(' ');
  // Method and target are the first two space-separated fields of the request line.
  size_t sp2 = request.Head.find(' ', sp1 + 1);
  request.Method = request.Head.substr(0, sp1);
  request.Target = request.Head.substr(sp1 + 1, sp2 - sp1 - 1);

  TScriptedReaction reaction;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Each complete request is recorded before its reaction runs, so Requests sees it even while
    // the answer is delayed.
    requests_.push_back(request);
    if (script_.empty()) {
      reaction = default_;
    } else {
      // Queued reactions are used once each, in order, while the default is reused for every later
      // request.
      reaction = script_.front();
      script_.pop_front();
    }
  }
  if (reaction.Kind == TScriptedReaction::Answer) {
    // The delay ends early when the client gives up or the test ends.
    auto answerAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(reaction.DelayMs);
    while (!stop_ && std::chrono::steady_clock::now() < answerAt) {
      // Data from the client is read and discarded; only a close or an error ends the wait early.
      if (WaitReadable(fd, 20) && recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
    size_t sent = 0;
    while (sent < reaction.Bytes.size()) {
      ssize_t n = send(fd, reaction.Bytes.data() + sent, reaction.Bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    // Half-closing marks the end of the answer while the socket can still notice the client's
    // close.
    shutdown(fd, SHUT_WR);
    // Let the client read everything before the close.
    WaitReadable(fd, 1000);
  } else if (reaction.Kind == TScriptedReaction::Silence) {
    // Until the client gives up (closes), the test ends, or the limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSilenceLimitMs);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (WaitReadable(fd, 50) && recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }
}

// A port that had a listener on loopback a moment ago and now has none, so connections to it are
// refused unless something binds it again.
int ClosedPort() {
  int port = 0;
  int fd = ListenOnLoopback(port);
  close(fd);
  return port;
}
