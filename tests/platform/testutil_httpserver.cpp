/*
 * Helpers for the HTTP server tests: RawStatus and ReadStatus talk to a server over plain sockets
 * and take the numeric status from the first answer, and RunFrom runs a body either directly or
 * inside a private network, depending on the source address. HttpServerTest starts a THttpServer
 * on a loopback port the system picks and keeps the refusals it reports. The refusal list is
 * shared by the server's notice callback and the test thread, so both take refusalLock_.
 */
#include "platform/testutil_httpserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/loopback.h"
#include "common/privatenetwork.h"

using namespace platform;

// The result is 0 both when no connection is made and when the reply does not begin with an
// HTTP/1.1 status line; "HTTP/1.1 404 Not Found" gives 404, because atoi stops at the space.
int RawStatus(int port, const std::string& request, std::string* answer) {
  int fd = ConnectFrom("127.0.0.1", port);
  if (fd < 0) return 0;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL keeps a server that closes early from raising SIGPIPE in the test process; a
    // failed send stops sending, but whatever answer came is still read.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Closing the write side tells the server no more request bytes will come, so it can answer and
  // close, which ends the recv loop below.
  shutdown(fd, SHUT_WR);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  if (answer) *answer = text;
  if (text.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(text.c_str() + 9);
}

int ReadStatus(int fd, int timeoutMs, std::string* answer) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  // Polling in 50 ms slices lets the deadline be checked even when nothing arrives; end of stream
  // or a recv error ends the loop early.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (answer) *answer = text;
  return text.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(text.c_str() + 9) : 0;
}

bool RunFrom(const std::string& address, const std::function<void()>& body, std::string& error) {
  if (!IsLoopbackAddress(address)) return RunInPrivateNetwork({address}, body, error);
  body();
  return true;
}

void HttpServerTest::StartServer(THttpRequestHandler handler) {
  server_ = std::make_unique<THttpServer>(std::move(handler));
  std::string error;
  // Port 0 lets the system choose a free port, which Port() then reports.
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  port_ = server_->Port();
  ASSERT_GT(port_, 0);
}

void HttpServerTest::Echo(const THttpRequest& req, THttpResponse& res) {
  res.Status = 200;
  res.ContentType = "text/plain";
  res.Body = req.Method + "|" + req.RawPath + "|" + req.Path + "|" + req.Query + "|" + req.Header("x-test") +
             "|" + req.RemoteIP + "|" + req.Body;
}

void HttpServerTest::RecordRefusals() {
  std::lock_guard<std::mutex> guard(refusalLock_);
  refusals_.clear();
  // refusals_ is cleared first, so only refusals reported after this call are kept; the callback
  // takes the lock because it may run on a server thread.
  server_->SetRefusalNotice([this](const THttpRefusal& refusal) {
    std::lock_guard<std::mutex> guard(refusalLock_);
    refusals_.push_back(refusal);
  });
}

std::vector<THttpRefusal> HttpServerTest::Refusals() {
  std::lock_guard<std::mutex> guard(refusalLock_);
  // Returns a copy, so the caller can inspect it while the server keeps appending.
  return refusals_;
}
