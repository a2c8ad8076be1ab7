#include "platform/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/threads.h"

using namespace platform;

namespace {

// Waits (up to a generous bound) until the condition holds.
template <typename F>
bool WaitUntil(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    platform::Sleep(5);
  }
  return condition();
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and reads the answer until the server closes; returns the
// status code of the first answer (0 when none came).
int RawExchange(int port, const std::string& request, std::string* answer = nullptr) {
  int fd = ConnectTo(port);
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

  std::unique_ptr<THttpServer> server_;
  int port_ = 0;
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

TEST_F(HttpServerTest, BodyLimitCanBeRaisedForOnePath) {
  server_ = std::make_unique<THttpServer>(
      [](const THttpRequest& req, THttpResponse& res) { res.Body = std::to_string(req.Body.size()); });
  server_->SetBodyLimit([](const std::string& method, const std::string& rawPath) -> size_t {
    return method == "POST" && rawPath == "/upload" ? 4 * 1024 * 1024 : 1024 * 1024;
  });
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  httplib::Client client("127.0.0.1", server_->Port());
  const std::string body(3 * 1024 * 1024, 'u');
  auto res = client.Post("/upload", body, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::to_string(body.size()));
  res = client.Post("/other", body, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST_F(HttpServerTest, AnswersBeyondConnectionLimitWith503) {
  server_ = std::make_unique<THttpServer>(Echo);
  THttpServerLimits limits;
  limits.MaxConnections = 2;
  server_->SetLimits(limits);
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();
  int idle1 = ConnectTo(port);
  int idle2 = ConnectTo(port);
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

TEST_F(HttpServerTest, StopWaitsForRunningHandler) {
  TEvent entered(true, false);
  std::atomic<bool> finished{false};
  StartServer([&](const THttpRequest&, THttpResponse& res) {
    entered.SetEvent();
    platform::Sleep(300);
    finished = true;
    res.Body = "done";
  });
  int idle = ConnectTo(port_);  // an idle connection must not hold Stop up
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
  EXPECT_LT(ConnectTo(port_), 0);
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
