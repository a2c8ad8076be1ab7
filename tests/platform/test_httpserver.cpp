#include "platform/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/privatenetwork.h"
#include "common/rawhttp.h"
#include "common/wait.h"
#include "platform/process.h"
#include "platform/threads.h"

using namespace platform;

namespace {

// Sends raw bytes and reads the answer until the server closes; returns the
// status code of the first answer (0 when none came).
int RawExchange(int port, const std::string& request, std::string* answer = nullptr) {
  int fd = ConnectFrom("127.0.0.1", port);
  if (fd < 0) return 0;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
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

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(THttpRequestHandler handler) {
    server_ = std::make_unique<THttpServer>(std::move(handler));
    std::string error;
    ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }

  static void Echo(const THttpRequest& req, THttpResponse& res) {
    res.Status = 200;
    res.ContentType = "text/plain";
    res.Body = req.Method + "|" + req.RawPath + "|" + req.Path + "|" + req.Query + "|" +
               req.Header("x-test") + "|" + req.RemoteIP + "|" + req.Body;
  }

  // From now on the refusals server_ tells of are kept for Refusals.
  void RecordRefusals() {
    std::lock_guard<std::mutex> guard(refusalLock_);
    refusals_.clear();
    server_->SetRefusalNotice([this](const THttpRefusal& refusal) {
      std::lock_guard<std::mutex> guard(refusalLock_);
      refusals_.push_back(refusal);
    });
  }
  std::vector<THttpRefusal> Refusals() {
    std::lock_guard<std::mutex> guard(refusalLock_);
    return refusals_;
  }

  std::unique_ptr<THttpServer> server_;
  int port_ = 0;
  std::mutex refusalLock_;  // guards refusals_
  std::vector<THttpRefusal> refusals_;
};

TEST_F(HttpServerTest, PassesRawPathHeadersAddressAndBody) {
  StartServer([](const THttpRequest& req, THttpResponse& res) {
    Echo(req, res);
    res.Status = req.Method == "POST" ? 201 : 200;
    res.SetHeader("X-Answer", "42");
  });
  httplib::Client client("127.0.0.1", port_);
  auto get = client.Get("/api/a%20b/c?x=1%202&y", {{"X-Test", "first"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "GET|/api/a%20b/c|/api/a b/c|x=1%202&y|first|127.0.0.1|");
  EXPECT_EQ(get->get_header_value("X-Answer"), "42");

  auto post = client.Post("/p", {{"x-TEST", "second"}}, "hello body", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "POST|/p|/p||second|127.0.0.1|hello body");
  EXPECT_EQ(post->get_header_value("Content-Type"), "text/plain");

  auto del = client.Delete("/d");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "DELETE|/d|/d|||127.0.0.1|");

  // Three requests on one kept-alive connection, sent at once; a POST with
  // neither a length nor chunks has an empty body.
  std::string answer;
  EXPECT_EQ(RawExchange(port_,
                        "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                        "POST /empty HTTP/1.1\r\nHost: x\r\n\r\n"
                        "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
                        &answer),
            200);
  EXPECT_NE(answer.find("GET|/one|"), std::string::npos) << answer;
  EXPECT_NE(answer.find("POST|/empty|/empty|||127.0.0.1|"), std::string::npos) << answer;
  EXPECT_NE(answer.find("POST|/two|/two|||127.0.0.1|abc"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, KeepsMultipartPartsInArrivalOrder) {
  StartServer([](const THttpRequest& req, THttpResponse& res) {
    res.Body = req.Multipart ? "multipart:" : "plain:";
    for (const auto& part : req.Parts)
      res.Body += part.Name + "=" + part.Content + "(" + part.FileName + ");";
  });
  httplib::Client client("127.0.0.1", port_);
  httplib::MultipartFormDataItems items = {{"platform", "linux-x86_64", "", ""},
                                           {"md5", "abc", "", ""},
                                           {"file", "ELF...", "tervik", "application/octet-stream"}};
  auto res = client.Post("/upload", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "multipart:platform=linux-x86_64();md5=abc();file=ELF...(tervik);");
}

TEST_F(HttpServerTest, RunsSlowRequestsSideBySide) {
  constexpr int kClients = 20;
  std::mutex lock;
  std::condition_variable arrived;
  int inside = 0;
  int most = 0;
  StartServer([&](const THttpRequest&, THttpResponse& res) {
    std::unique_lock<std::mutex> guard(lock);
    most = std::max(most, ++inside);
    arrived.notify_all();
    // Every handler waits until all are inside at once: that only happens
    // when each connection has its own thread.
    arrived.wait_for(guard, std::chrono::seconds(20), [&] { return most >= kClients; });
    --inside;
    res.Body = "ok";
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(30, 0);
      auto res = client.Get("/slow");
      if (res && res->status == 200 && res->body == "ok") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(most, kClients);
  EXPECT_EQ(answered.load(), kClients);
}

struct TOversizeCase {
  const char* name;
  std::string request;
  int status;
};

TEST_F(HttpServerTest, RefusesOversizeRequestsAndGoesOn) {
  StartServer(Echo);
  std::string manyHeaders;
  for (int i = 0; i < 20; ++i)
    manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  const std::string bigBody(1024 * 1024 + 1, 'b');
  std::string chunked;
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::vector<TOversizeCase> cases = {
      {"headers over 16 KiB", "GET / HTTP/1.1\r\nHost: x\r\n" + manyHeaders + "\r\n", 431},
      {"request line over 16 KiB", "GET /" + std::string(17000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"body over 1 MiB",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bigBody.size()) + "\r\n\r\n" +
           bigBody,
       413},
      {"chunked body over 1 MiB",
       "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 413},
      {"announced body over 1 MiB",
       "POST /b HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    std::string answer;
    EXPECT_EQ(RawExchange(port_, c.request, &answer), c.status) << c.name << "\n" << answer.substr(0, 200);
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << c.name;
    // The server goes on serving.
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/after");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
  }
  // Exactly at the limits is accepted.
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/b", std::string(1024 * 1024, 'b'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The library's own client sees the refusal of a big body too.
  res = client.Post("/b", bigBody, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST_F(HttpServerTest, HeaderCheckDecidesBeforeAnyBodyByte) {
  std::atomic<int> handled{0};
  server_ = std::make_unique<THttpServer>([&](const THttpRequest& req, THttpResponse& res) {
    ++handled;
    res.Body = req.Caller + ":" + std::to_string(req.Body.size()) + ":" + (req.Admitted ? "y" : "n");
  });
  server_->SetHeaderCheck([](THttpRequest& req, THttpResponse& res, size_t& bodyLimit) {
    EXPECT_TRUE(req.Body.empty());
    if (req.Header("X-Key") != "good") {
      res.Status = 401;
      res.ContentType = "application/json";
      res.Body = "{\"error\":\"no\"}";
      return false;
    }
    req.Caller = "admin";
    if (req.RawPath == "/upload") bodyLimit = 4 * 1024 * 1024;
    return true;
  });
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();

  // A refused request is answered from its headers alone: the 100 MB body
  // it announces is never sent, yet the answer comes and the connection closes.
  std::string answer;
  EXPECT_EQ(RawExchange(port, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\npartial", &answer),
            401);
  EXPECT_NE(answer.find("{\"error\":\"no\"}"), std::string::npos) << answer;
  // With "Expect: 100-continue" the client is told before it sends anything.
  EXPECT_EQ(RawExchange(port,
                        "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                        "Content-Length: 100000000\r\n\r\n"),
            401);
  EXPECT_EQ(handled.load(), 0);

  // The check's caller reaches the handler; its limit applies to that request only.
  httplib::Client client("127.0.0.1", port);
  const std::string body(3 * 1024 * 1024, 'u');
  auto res = client.Post("/upload", {{"X-Key", "good"}}, body, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "admin:" + std::to_string(body.size()) + ":y");
  res = client.Post("/other", {{"X-Key", "good"}}, body, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(HttpServerTest, LooseFramingIsRefusedAndRangeIgnored) {
  StartServer(Echo);
  // Each request is followed by a second one that must never be answered:
  // the connection closes after the 400.
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"two different lengths", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab"},
      {"hexadecimal length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0x2\r\n\r\nab"},
      {"signed length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\nab"},
      {"NUL in a value", std::string("GET /a HTTP/1.1\r\nHost: x\r\nX-Test: a\0b\r\n\r\n", 41)},
      {"bare CR in a value", "GET /a HTTP/1.1\r\nHost: x\r\nX-Test: a\rb\r\n\r\n"},
      {"unknown transfer coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nab"},
      {"chunked and a length",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"},
      {"blank before the colon", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length : 2\r\n\r\nab"},
  };
  for (const auto& c : cases) {
    std::string answer;
    EXPECT_EQ(RawExchange(port_, c.request + next, &answer), 400) << c.name << "\n" << answer;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << c.name;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer\n" << answer;
  }
  // The same length twice is one length.
  std::string answer;
  EXPECT_EQ(RawExchange(port_,
                        "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n"
                        "Connection: close\r\n\r\nab",
                        &answer),
            200);
  EXPECT_NE(answer.find("POST|/a|/a|||127.0.0.1|ab"), std::string::npos) << answer;
  // A Range header does not cut the answer.
  EXPECT_EQ(RawExchange(port_, "GET /range HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\nConnection: close\r\n\r\n",
                        &answer),
            200);
  EXPECT_NE(answer.find("GET|/range|/range|||127.0.0.1|"), std::string::npos) << answer;
  EXPECT_EQ(RawExchange(port_, "GET /range HTTP/1.1\r\nHost: x\r\nRange: nonsense\r\nConnection: close\r\n\r\n"),
            200);
}

TEST_F(HttpServerTest, EveryAnswerBeforeAClosingSaysConnectionClose) {
  server_ = std::make_unique<THttpServer>(Echo);
  THttpServerLimits limits;
  limits.MaxBodyBytes = 16;
  server_->SetLimits(limits);
  server_->SetHeaderCheck([](THttpRequest& req, THttpResponse& res, size_t&) {
    if (req.Header("X-Key") == "good") return true;
    res.Status = 401;
    res.ContentType = "application/json";
    res.Body = "{\"error\":\"no\"}";
    return false;
  });
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  // A client that pipelines its next request must learn from the answer
  // that this one is the last on the connection.
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nX-Key: good\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"refused request with a body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 401},
      {"refused request without a body", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 401},
      {"announced body over the limit",
       "POST /a HTTP/1.1\r\nHost: x\r\nX-Key: good\r\nContent-Length: 17\r\n\r\n", 413},
      {"chunked body over the limit",
       "POST /a HTTP/1.1\r\nHost: x\r\nX-Key: good\r\nTransfer-Encoding: chunked\r\n\r\n"
       "11\r\n" + std::string(17, 'c') + "\r\n0\r\n\r\n",
       413},
      {"body that cannot be read",
       "POST /a HTTP/1.1\r\nHost: x\r\nX-Key: good\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"method the server does not know", "BREW /pot HTTP/1.1\r\nHost: x\r\nX-Key: good\r\n\r\n", 400},
      {"body on a method that has none",
       "GET /a HTTP/1.1\r\nHost: x\r\nX-Key: good\r\nContent-Length: 2\r\n\r\nab", 200},
  };
  for (const auto& c : cases) {
    std::string answer;
    EXPECT_EQ(RawExchange(server_->Port(), c.request + next, &answer), c.status) << c.name << "\n" << answer;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << "\n" << head;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << c.name << "\n" << head;
    EXPECT_EQ(answer.find("/next"), std::string::npos) << c.name << ": the next request was served";
  }
  // A kept-alive connection says nothing of the kind.
  std::string answer;
  EXPECT_EQ(RawExchange(server_->Port(),
                        "GET /a HTTP/1.1\r\nHost: x\r\nX-Key: good\r\n\r\n"
                        "GET /next HTTP/1.1\r\nHost: x\r\nX-Key: good\r\nConnection: close\r\n\r\n",
                        &answer),
            200);
  EXPECT_EQ(answer.find("Connection: close"), answer.rfind("Connection: close")) << answer;
  EXPECT_NE(answer.find("GET|/next|"), std::string::npos) << answer;
}

// Reads until the server closes or timeoutMs passes; the first answer's status.
int ReadStatus(int fd, int timeoutMs, std::string* answer = nullptr) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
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

TEST_F(HttpServerTest, SlowHeadersAndSlowBodiesMeetTheirDeadlines) {
  server_ = std::make_unique<THttpServer>(Echo);
  THttpServerLimits limits;
  limits.HeaderDeadlineSeconds = 1;
  limits.BodyRateWindowSeconds = 1;
  limits.MinBodyBytesPerSecond = 1000;
  server_->SetLimits(limits);
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();

  // One header byte every 200 ms would keep a per-read time-out alive for ever.
  const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\n";
  int fd = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  std::string answer;
  std::thread trickle([&] {
    for (size_t i = 0; i < head.size() && answer.empty(); ++i) {
      if (send(fd, head.data() + i, 1, MSG_NOSIGNAL) <= 0) break;
      platform::Sleep(200);
    }
  });
  EXPECT_EQ(ReadStatus(fd, 5000, &answer), 408) << answer;
  if (answer.empty()) answer = "done";
  trickle.join();
  close(fd);

  // A body at 10 bytes every 100 ms is below 1000 bytes/s.
  fd = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  const std::string start = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  std::atomic<bool> done{false};
  std::thread body([&] {
    for (int i = 0; i < 100 && !done.load(); ++i) {
      if (send(fd, "0123456789", 10, MSG_NOSIGNAL) <= 0) break;
      platform::Sleep(100);
    }
  });
  answer.clear();
  EXPECT_EQ(ReadStatus(fd, 6000, &answer), 408) << answer;
  done = true;
  body.join();
  close(fd);
}

TEST_F(HttpServerTest, OneAddressCannotHoldEveryConnection) {
  server_ = std::make_unique<THttpServer>(Echo);
  THttpServerLimits limits;
  limits.MaxConnectionsPerAddress = 2;
  limits.LocalCaller = nullptr;  // the 127.0.0.x stand for callers from the shop's network
  server_->SetLimits(limits);
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();
  int idle1 = ConnectFrom("127.0.0.2", port);
  int idle2 = ConnectFrom("127.0.0.2", port);
  ASSERT_GE(idle1, 0);
  ASSERT_GE(idle2, 0);
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnectionsFrom("127.0.0.2") == 2; }));
  const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int third = ConnectFrom("127.0.0.2", port);
  ASSERT_GE(third, 0);
  send(third, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  EXPECT_EQ(ReadStatus(third, 5000, &answer), 503) << answer;
  close(third);
  int other = ConnectFrom("127.0.0.3", port);
  ASSERT_GE(other, 0);
  send(other, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadStatus(other, 5000), 200);
  close(other);
  close(idle1);
  close(idle2);
}

TEST_F(HttpServerTest, AnswersBeyondConnectionLimitWith503) {
  server_ = std::make_unique<THttpServer>(Echo);
  THttpServerLimits limits;
  limits.MaxConnections = 2;
  limits.LocalCaller = nullptr;  // 127.0.0.1 stands for a caller from the shop's network
  server_->SetLimits(limits);
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();
  int idle1 = ConnectFrom("127.0.0.1", port);
  int idle2 = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(idle1, 0);
  ASSERT_GE(idle2, 0);
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 2; }));
  std::string answer;
  EXPECT_EQ(RawExchange(port, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", &answer), 503);
  EXPECT_NE(answer.find("{\"error\":\"Too many connections\"}"), std::string::npos);
  close(idle1);
  close(idle2);
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 0; }));
  EXPECT_EQ(RawExchange(port, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), 200);
}

TEST(IsLoopbackAddress, Table) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},  {"127.255.3.4", true},
      {"::1", true},        {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false}, {"126.255.255.255", false},
      {"192.0.2.2", false}, {"::ffff:192.0.2.2", false},
      {"::2", false},       {"", false},
      {"localhost", false}, {"127.0.0.1.5", false},
      {"0.0.0.0", false},   {"fe80::1", false},
  };
  const THttpServerLimits limits;
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
    // By default the loopback addresses are the till's own.
    EXPECT_EQ(limits.LocalCaller(c.address), c.loopback) << c.address;
  }
}

TEST_F(HttpServerTest, LoopbackIsServedWhileOthersHoldTheTotalCap) {
  ASSERT_GE(RaiseOpenFileLimit(), 2000u) << "too few descriptors for 512 connections and their server ends";
  server_ = std::make_unique<THttpServer>(Echo);
  THttpServerLimits limits;  // the standard caps: 512 in all, 256 from one address
  limits.HeaderDeadlineSeconds = 120;
  // 127.0.0.1 stands for loopback, the other 127.0.0.x for the shop's network.
  limits.LocalCaller = [](std::string_view address) { return address == "127.0.0.1"; };
  server_->SetLimits(limits);
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();

  // Two shop-network callers hold every connection with request heads that
  // never end.
  std::vector<int> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (size_t i = 0; i < limits.MaxConnectionsPerAddress; ++i) {
      const int fd = ConnectFrom(source, port);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
      const std::string head = "GET /slow HTTP/1.1\r\nHo";
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == limits.MaxConnections; }));

  const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer;
  EXPECT_EQ(RawExchange(port, request, &answer), 200) << answer;
  // Several at once, beyond the total.
  std::vector<int> local;
  for (int i = 0; i < 3; ++i) {
    local.push_back(ConnectFrom("127.0.0.1", port));
    ASSERT_GE(local.back(), 0);
    send(local.back(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  for (int fd : local) {
    EXPECT_EQ(ReadStatus(fd, 5000, &answer), 200) << answer;
    close(fd);
  }
  // A third shop-network caller is refused.
  const int other = ConnectFrom("127.0.0.4", port);
  ASSERT_GE(other, 0);
  send(other, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadStatus(other, 5000, &answer), 503) << answer;
  close(other);

  for (int fd : held) close(fd);
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 0; }));
}

// ---------------------------------------------------------------------------
// The till's own room and the bound on bodies

// Sends all of data on a blocking socket; false when the connection ends first.
bool SendAllOf(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

struct TLocalRoomCase {
  const char* Name;
  // The holders, from 127.0.0.2 to .11: each has had its answer and waits
  // kept alive (idle), or each is inside a request head that never ends.
  bool HoldersIdle;
  const char* NewFrom;  // the new caller; 198.51.100.2 stands for one on the shop's network
  int Status;
};

const TLocalRoomCase kLocalRoomCases[] = {
    {"IdleHoldersMakeRoomForTheTill", true, "127.0.0.1", 200},
    {"BusyHoldersFillTheTillsRoom", false, "127.0.0.1", 503},
    {"TheShopKeepsItsRoomBesideAFullOne", false, "198.51.100.2", 200},
};

class LocalRoom : public HttpServerTest, public ::testing::WithParamInterface<TLocalRoomCase> {
 protected:
  void Run(const TLocalRoomCase& c) {
    server_ = std::make_unique<THttpServer>(Echo);
    THttpServerLimits limits;  // the standard caps
    limits.HeaderDeadlineSeconds = 120;
    limits.KeepAliveSeconds = 120;
    server_->SetLimits(limits);
    std::string error;
    ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
    const int port = server_->Port();

    std::vector<int> holders;
    for (int i = 0; i < 1000; ++i) {
      const int fd = ConnectFrom("127.0.0." + std::to_string(2 + i % 10), port);
      ASSERT_GE(fd, 0) << i;
      holders.push_back(fd);
      const std::string request =
          c.HoldersIdle ? "GET /held HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /held HTTP/1.1\r\nHo";
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (c.HoldersIdle) {
        ASSERT_EQ(ReadAnswer(fd, 5000).Status, 200) << i;
      }
    }
    // However many loopback addresses they come from, the till's programs
    // hold one caller's room, and a thread for each connection in it only:
    // the server closes every other connection (idle ones to make room, the
    // others with 503).
    std::vector<std::string> texts;
    std::vector<bool> closed;
    size_t closedCount = 0;
    EXPECT_TRUE(WaitUntil([&] {
      closedCount = CollectAnswers(holders, texts, closed);
      return closedCount == holders.size() - limits.MaxConnectionsPerAddress;
    })) << closedCount
        << " closed";
    EXPECT_EQ(server_->ActiveConnectionsFrom("127.0.0.7"), limits.MaxConnectionsPerAddress);
    EXPECT_EQ(server_->ActiveConnections(), limits.MaxConnectionsPerAddress);
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionThreads() == limits.MaxConnectionsPerAddress; }))
        << server_->ConnectionThreads() << " threads";

    const int fresh = ConnectFrom(c.NewFrom, port);
    ASSERT_GE(fresh, 0);
    const std::string request = "GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fresh, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    EXPECT_EQ(ReadStatus(fresh, 5000, &answer), c.Status) << answer;
    const std::string expected = c.Status == 503 ? "{\"error\":\"Too many connections\"}"
                                                 : "GET|/new|/new|||" + std::string(c.NewFrom) + "|";
    EXPECT_NE(answer.find(expected), std::string::npos) << answer;
    close(fresh);

    const auto started = std::chrono::steady_clock::now();
    server_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    for (int fd : holders) close(fd);
  }
};

TEST_P(LocalRoom, HoldsAllLoopbackAddressesAsOneCaller) {
  ASSERT_GE(RaiseOpenFileLimit(), 2000u) << "too few descriptors for 1000 connections and their server ends";
  const TLocalRoomCase& c = GetParam();
  if (IsLoopbackAddress(c.NewFrom)) {
    Run(c);
    return;
  }
  std::string error;
  if (!RunInPrivateNetwork({c.NewFrom}, [&] { Run(c); }, error)) GTEST_SKIP() << error;
}

INSTANTIATE_TEST_SUITE_P(Table, LocalRoom, ::testing::ValuesIn(kLocalRoomCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TBodyFloodCase {
  const char* Name;
  std::string Head;       // the request up to its blank line
  std::string FirstPart;  // the part of the body each request sends before it waits
  size_t Charge;          // what each body still waiting for the rest holds
};

std::string Chunks(size_t count, size_t size) {
  std::string text;
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  for (size_t i = 0; i < count; ++i) text += line + std::string(size, 'c') + "\r\n";
  return text;
}

TEST_F(HttpServerTest, BodiesBeingReceivedAreBoundedInAll) {
  const TBodyFloodCase cases[] = {
      // The announced length is charged before a byte of the body is read.
      {"AnnouncedLength", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 921600\r\n\r\n",
       std::string(16 * 1024, 'b'), 921600},
      // Chunks are charged as they come: 600 KiB have grown the body to the
      // 1 MiB limit.
      {"Chunked", "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", Chunks(10, 60 * 1024),
       1024 * 1024},
  };
  ASSERT_GE(RaiseOpenFileLimit(), 1000u) << "too few descriptors for 300 connections and their server ends";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    server_ = std::make_unique<THttpServer>(Echo);
    THttpServerLimits limits;               // the standard bound on bodies: 64 MiB
    limits.MaxConnectionsPerAddress = 400;  // room for every body here
    limits.MinBodyBytesPerSecond = 1;       // the bodies wait for the rest as long as the test runs
    server_->SetLimits(limits);
    // An upload its caller was allowed beyond the standard limit.
    server_->SetHeaderCheck([](THttpRequest& req, THttpResponse&, size_t& bodyLimit) {
      if (req.RawPath == "/upload") bodyLimit = 4 * 1024 * 1024;
      return true;
    });
    RecordRefusals();
    std::string error;
    ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;

    constexpr size_t kBodies = 300;
    std::vector<int> fds;
    for (size_t i = 0; i < kBodies; ++i) {
      const int fd = ConnectFrom("127.0.0.1", server_->Port());
      ASSERT_GE(fd, 0) << i;
      const timeval limit{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      fds.push_back(fd);
      SendAllOf(fd, c.Head + c.FirstPart);
    }
    // Every body either waits for the rest, charged, or has been refused.
    std::vector<std::string> texts;
    std::vector<bool> closed;
    size_t refused = 0;
    ASSERT_TRUE(WaitUntil([&] {
      refused = CollectAnswers(fds, texts, closed);
      return server_->BodyBytesInUse() == (kBodies - refused) * c.Charge;
    })) << refused
        << " refused, " << server_->BodyBytesInUse() << " bytes in use";
    EXPECT_LE(server_->BodyBytesInUse(), limits.MaxBodyBytesInAll);
    EXPECT_GE(refused, kBodies - limits.MaxBodyBytesInAll / c.Charge);
    for (size_t i = 0; i < kBodies; ++i) {
      if (!closed[i]) continue;
      const TRawResponse answer = ParseAnswer(texts[i]);
      EXPECT_EQ(answer.Status, 503) << texts[i].substr(0, 100);
      EXPECT_EQ(answer.Body, "{\"error\":\"Server busy\"}");
    }
    const auto notices = Refusals();
    EXPECT_EQ(notices.size(), refused);
    for (const auto& notice : notices) {
      EXPECT_EQ(notice.Kind, THttpRefusal::TKind::Bodies);
      EXPECT_EQ(notice.Address, "127.0.0.1");
      EXPECT_TRUE(notice.Local);
      EXPECT_GT(notice.BodyBytes + c.Charge, limits.MaxBodyBytesInAll);
    }

    // An allowed upload has a room of its own, so it still fits.
    std::string answer;
    const std::string upload(2 * 1024 * 1024, 'u');
    EXPECT_EQ(RawExchange(server_->Port(),
                          "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(upload.size()) + "\r\n\r\n" + upload,
                          &answer),
              200)
        << answer.substr(0, 200);

    // A stop under that load ends at once.
    const auto started = std::chrono::steady_clock::now();
    server_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    for (int fd : fds) close(fd);
  }
}

// The server has closed the connection (it reads as ended at once).
bool ClosedByServer(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  char byte;
  return poll(&pfd, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

struct TEvictionCase {
  const char* Name;
  // Connections made first, in order: the source address, and whether it is
  // idle (answered, waiting for its next request) or busy (its handler runs).
  std::vector<std::pair<const char*, bool>> Existing;
  const char* NewFrom;
  int Closed;  // index of the connection closed to make room, -1 for none
  int Status;  // the new connection's answer
};

// Two connections from one address, three in all.
const std::vector<TEvictionCase> kEvictionCases = {
    {"AddressCapClosesItsIdle", {{"127.0.0.2", true}, {"127.0.0.2", false}}, "127.0.0.2", 0, 200},
    {"OldestIdleOfTheAddress", {{"127.0.0.2", true}, {"127.0.0.2", true}}, "127.0.0.2", 0, 200},
    {"TotalCapSameAddressFirst",
     {{"127.0.0.3", true}, {"127.0.0.2", true}, {"127.0.0.3", false}}, "127.0.0.2", 1, 200},
    {"TotalCapThenAnyAddress", {{"127.0.0.3", true}, {"127.0.0.4", false}, {"127.0.0.2", false}}, "127.0.0.2", 0,
     200},
    {"AddressCapOthersIdleDoNotHelp",
     {{"127.0.0.2", false}, {"127.0.0.2", false}, {"127.0.0.3", true}}, "127.0.0.2", -1, 503},
    {"AllBusy", {{"127.0.0.2", false}, {"127.0.0.3", false}, {"127.0.0.4", false}}, "127.0.0.5", -1, 503},
};

TEST_F(HttpServerTest, IdleConnectionsMakeRoomBeforeAnyRefusal) {
  for (const auto& c : kEvictionCases) {
    SCOPED_TRACE(c.Name);
    TEvent release(true, false);
    std::atomic<int> holding{0};
    server_ = std::make_unique<THttpServer>([&](const THttpRequest& req, THttpResponse& res) {
      if (req.Path == "/hold") {
        ++holding;
        release.WaitFor(10000);
      }
      res.Body = "ok";
    });
    THttpServerLimits limits;
    limits.MaxConnectionsPerAddress = 2;
    limits.MaxConnections = 3;
    limits.KeepAliveSeconds = 30;
    limits.LocalCaller = nullptr;  // the 127.0.0.x stand for callers from the shop's network
    server_->SetLimits(limits);
    RecordRefusals();
    std::string error;
    ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
    const int port = server_->Port();

    std::vector<int> fds;
    size_t idle = 0;
    int busy = 0;
    for (const auto& [source, isIdle] : c.Existing) {
      const int fd = ConnectFrom(source, port);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      const std::string request =
          std::string("GET ") + (isIdle ? "/idle" : "/hold") + " HTTP/1.1\r\nHost: x\r\n\r\n";
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      // One at a time, so that the order of becoming idle is the order here.
      if (isIdle) {
        ASSERT_EQ(ReadAnswer(fd, 5000).Status, 200);
        ++idle;
        ASSERT_TRUE(WaitUntil([&] { return server_->IdleConnections() == idle; }));
      } else {
        ++busy;
        ASSERT_TRUE(WaitUntil([&] { return holding.load() == busy; }));
      }
    }

    const int fresh = ConnectFrom(c.NewFrom, port);
    ASSERT_GE(fresh, 0);
    const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fresh, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    EXPECT_EQ(ReadStatus(fresh, 5000, &answer), c.Status) << answer;
    close(fresh);
    // Room is made before the new connection is served, so by now the one
    // closed for it reads as ended and no other does.
    for (size_t i = 0; i < fds.size(); ++i)
      EXPECT_EQ(ClosedByServer(fds[i]), static_cast<int>(i) == c.Closed) << "connection " << i;
    const auto notices = Refusals();
    if (c.Status == 503) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].Address, c.NewFrom);
      EXPECT_EQ(notices[0].Total, c.Existing.size());
    } else {
      EXPECT_TRUE(notices.empty());
    }

    release.SetEvent();
    for (int fd : fds) close(fd);
    server_.reset();
  }
}

TEST_F(HttpServerTest, StopWaitsForRunningHandler) {
  TEvent entered(true, false);
  std::atomic<bool> finished{false};
  StartServer([&](const THttpRequest&, THttpResponse& res) {
    entered.SetEvent();
    platform::Sleep(300);
    finished = true;
    res.Body = "done";
  });
  int idle = ConnectFrom("127.0.0.1", port_);  // an idle connection must not hold Stop up
  std::string body;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/slow");
    if (res) body = res->body;
  });
  ASSERT_EQ(entered.WaitFor(10000), TWaitResult::wrSignaled);
  auto started = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  client.join();
  EXPECT_EQ(body, "done");
  EXPECT_FALSE(server_->Listening());
  EXPECT_LT(ConnectFrom("127.0.0.1", port_), 0);
  close(idle);
  server_->Stop();  // a second Stop is harmless
}

TEST_F(HttpServerTest, ReportsPortInUseAndBadPort) {
  StartServer(Echo);
  THttpServer second(Echo);
  std::string error;
  EXPECT_FALSE(second.Listen(port_, error, "127.0.0.1"));
  EXPECT_EQ(error, "cannot bind to 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
  EXPECT_FALSE(second.Listen(70000, error));
  EXPECT_EQ(error, "port 70000 is outside 1..65535");
  EXPECT_FALSE(second.Listen(0, error, "not-an-address"));
  EXPECT_EQ(error, "invalid listening address 'not-an-address'");
  // The first server is unharmed.
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/still");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
