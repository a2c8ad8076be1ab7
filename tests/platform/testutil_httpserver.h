#pragma once
// The HTTP server tests' fixture, and raw exchanges with a server on loopback.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/httpserver.h"

// Sends raw bytes from 127.0.0.1, ends the sending side and reads until the
// server closes; the status of the first answer (0 when none came).
int RawStatus(int port, const std::string& request, std::string* answer = nullptr);
// Reads until the server closes or timeoutMs passes; the first answer's status.
int ReadStatus(int fd, int timeoutMs, std::string* answer = nullptr);
// Runs body where a socket bound to address reaches a server on 127.0.0.1:
// here for a loopback address, in a private network for any other. False,
// with the reason, when no private network can be made.
bool RunFrom(const std::string& address, const std::function<void()>& body, std::string& error);

class HttpServerTest : public ::testing::Test {
 protected:
  // server_ with handler, listening on 127.0.0.1 at port_.
  void StartServer(platform::THttpRequestHandler handler);
  // Answers "METHOD|raw path|path|query|X-Test|remote address|body".
  static void Echo(const platform::THttpRequest& req, platform::THttpResponse& res);
  // From now on the refusals server_ tells of are kept for Refusals.
  void RecordRefusals();
  std::vector<platform::THttpRefusal> Refusals();

  std::unique_ptr<platform::THttpServer> server_;
  int port_ = 0;

 private:
  std::mutex refusalLock_;  // guards refusals_
  std::vector<platform::THttpRefusal> refusals_;
};
