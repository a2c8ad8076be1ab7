/*
 * Drives THttpServer through the HttpServerTest fixture, using the cpp-httplib client and raw
 * socket requests. The tests cover what a handler receives, multipart order, one thread per
 * connection, size limits, a header check that decides before the body is read, refusal of
 * ambiguous framing, Connection: close on each answer that ends a connection, header and body
 * deadlines, Stop waiting for a running handler, and listen errors. Many raw requests carry a
 * second pipelined request, which must go unanswered when the first one is refused.
 */
#include "platform/httpserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "platform/testutil_httpserver.h"
#include "platform/threads.h"

using namespace platform;

namespace {

TEST_F(HttpServerTest, PassesRawPathHeadersAddressAndBody) {
  StartServer([](const THttpRequest& req, THttpResponse& res) {
    Echo(req, res);
    // A status the handler sets reaches the client: 201 for POST, 200 otherwise.
    res.Status = req.Method == "POST" ? 201 : 200;
    res.SetHeader("X-Answer", "42");
  });
  httplib::Client client("127.0.0.1", port_);
  auto get = client.Get("/api/a%20b/c?x=1%202&y", {{"X-Test", "first"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  // The raw path keeps %20 while the decoded path has a space; the query string stays undecoded,
  // and the value without '=' is kept.
  EXPECT_EQ(get->body, "GET|/api/a%20b/c|/api/a b/c|x=1%202&y|first|127.0.0.1|");
  EXPECT_EQ(get->get_header_value("X-Answer"), "42");

  // The header name differs in case from the GET's, yet the same lookup finds it.
  auto post = client.Post("/p", {{"x-TEST", "second"}}, "hello body", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "POST|/p|/p||second|127.0.0.1|hello body");
  // The answer is text/plain even though the request body was sent as JSON.
  EXPECT_EQ(post->get_header_value("Content-Type"), "text/plain");

  auto del = client.Delete("/d");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "DELETE|/d|/d|||127.0.0.1|");

  // Three requests on one kept-alive connection, sent at once; a POST with
  // neither a length nor chunks has an empty body.
  std::string answer;
  // RawStatus gives the status of the first answer; all three answers arrive in the same text.
  EXPECT_EQ(RawStatus(port_,
                      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                      "POST /empty HTTP/1.1\r\nHost: x\r\n\r\n"
                      "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
                      &answer),
            200);
  EXPECT_NE(answer.find("GET|/one|"), std::string::npos) << answer;
  // The POST with neither Content-Length nor chunking is served with an empty body.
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
  // Each item is name, content, file name and content type; only the last one is a file.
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
    // most records the peak count of handlers inside at once.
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
      // The read timeout is longer than the handler's wait, so a slow answer still counts.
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
  // One byte over 1 MiB.
  const std::string bigBody(1024 * 1024 + 1, 'b');
  std::string chunked;
  // Twenty chunks of 0x10000 = 65536 bytes make 1310720 bytes, over 1 MiB, although each chunk
  // alone is within it.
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
    EXPECT_EQ(RawStatus(port_, c.request, &answer), c.status) << c.name << "\n" << answer.substr(0, 200);
    // Every refusal carries a JSON error object.
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << c.name;
    // The server goes on serving.
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/after");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
  }
  // Exactly at the limits is accepted.
  httplib::Client client("127.0.0.1", port_);
  // Exactly 1048576 bytes is accepted.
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
  // The server is built here rather than through StartServer so the header check is in place
  // before Listen.
  server_ = std::make_unique<THttpServer>([&](const THttpRequest& req, THttpResponse& res) {
    ++handled;
    res.Body = req.Caller + ":" + std::to_string(req.Body.size()) + ":" + (req.Admitted ? "y" : "n");
  });
  // The check sees only the head, with an empty body; returning false sends res as the answer, and
  // bodyLimit is raised for /upload alone.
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
  // Port 0 picks a free port, which Port() reads back.
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();

  // A refused request is answered from its headers alone: the 100 MB body
  // it announces is never sent, yet the answer comes and the connection closes.
  std::string answer;
  EXPECT_EQ(RawStatus(port, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\npartial",
                      &answer),
            401);
  EXPECT_NE(answer.find("{\"error\":\"no\"}"), std::string::npos) << answer;
  // With "Expect: 100-continue" the client is told before it sends anything.
  EXPECT_EQ(RawStatus(port,
                      "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      "Content-Length: 100000000\r\n\r\n"),
            401);
  // Neither refused request reached the handler.
  EXPECT_EQ(handled.load(), 0);

  // The check's caller reaches the handler; its limit applies to that request only.
  httplib::Client client("127.0.0.1", port);
  const std::string body(3 * 1024 * 1024, 'u');
  // 3 MiB fits the 4 MiB limit the check granted /upload.
  auto res = client.Post("/upload", {{"X-Key", "good"}}, body, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "admin:" + std::to_string(body.size()) + ":y");
  res = client.Post("/other", {{"X-Key", "good"}}, body, "application/octet-stream");
  ASSERT_TRUE(res);
  // The same body on /other meets the default 1 MiB limit, so the handler count stays at 1.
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
    EXPECT_EQ(RawStatus(port_, c.request + next, &answer), 400) << c.name << "\n" << answer;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << c.name;
    // Searching from position 1 skips the first status line and finds any second answer.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer\n" << answer;
  }
  // The same length twice is one length.
  std::string answer;
  // Two equal Content-Length headers are taken as one length and served.
  EXPECT_EQ(RawStatus(port_,
                      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n"
                      "Connection: close\r\n\r\nab",
                      &answer),
            200);
  EXPECT_NE(answer.find("POST|/a|/a|||127.0.0.1|ab"), std::string::npos) << answer;
  // A Range header does not cut the answer.
  EXPECT_EQ(
      RawStatus(port_, "GET /range HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\nConnection: close\r\n\r\n",
                &answer),
      200);
  EXPECT_NE(answer.find("GET|/range|/range|||127.0.0.1|"), std::string::npos) << answer;
  // A malformed Range is ignored as well.
  EXPECT_EQ(
      RawStatus(port_, "GET /range HTTP/1.1\r\nHost: x\r\nRange: nonsense\r\nConnection: close\r\n\r\n"),
      200);
}

TEST_F(HttpServerTest, EveryAnswerBeforeAClosingSaysConnectionClose) {
  server_ = std::make_unique<THttpServer>(Echo);
  THttpServerLimits limits;
  // A 16-byte limit puts the 17-byte bodies just over it.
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
    EXPECT_EQ(RawStatus(server_->Port(), c.request + next, &answer), c.status) << c.name << "\n" << answer;
    // head runs up to and including the CRLF of the last header line, so the search below also
    // matches when Connection is that last header.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << "\n" << head;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << c.name << "\n" << head;
    EXPECT_EQ(answer.find("/next"), std::string::npos) << c.name << ": the next request was served";
  }
  // A kept-alive connection says nothing of the kind.
  std::string answer;
  EXPECT_EQ(RawStatus(server_->Port(),
                      "GET /a HTTP/1.1\r\nHost: x\r\nX-Key: good\r\n\r\n"
                      "GET /next HTTP/1.1\r\nHost: x\r\nX-Key: good\r\nConnection: close\r\n\r\n",
                      &answer),
            200);
  // The first and last match are the same, so only the final answer, the one with Connection:
  // close, carries it.
  EXPECT_EQ(answer.find("Connection: close"), answer.rfind("Connection: close")) << answer;
  EXPECT_NE(answer.find("GET|/next|"), std::string::npos) << answer;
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
    // The 29-byte head at one byte per 200 ms would take about 5.8 s, well past the 1 s header
    // deadline.
    for (size_t i = 0; i < head.size() && answer.empty(); ++i) {
      if (send(fd, head.data() + i, 1, MSG_NOSIGNAL) <= 0) break;
      platform::Sleep(200);
    }
  });
  EXPECT_EQ(ReadStatus(fd, 5000, &answer), 408) << answer;
  // A non-empty answer also ends the trickle loop when ReadStatus returned nothing.
  if (answer.empty()) answer = "done";
  trickle.join();
  close(fd);

  // A body at 10 bytes every 100 ms is below 1000 bytes/s.
  fd = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  const std::string start = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  // The whole head goes at once, so only the body rate is measured.
  ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  std::atomic<bool> done{false};
  std::thread body([&] {
    // 10 bytes per 100 ms is about 100 bytes/s against a 1000 bytes/s minimum; the 100 sends would
    // take 10 s, longer than the 6 s ReadStatus waits.
    for (int i = 0; i < 100 && !done.load(); ++i) {
      if (send(fd, "0123456789", 10, MSG_NOSIGNAL) <= 0) break;
      platform::Sleep(100);
    }
  });
  answer.clear();
  EXPECT_EQ(ReadStatus(fd, 6000, &answer), 408) << answer;
  // Stops the sender once the server's answer has been read.
  done = true;
  body.join();
  close(fd);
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
  // An idle connection is opened to check that Stop does not wait for it.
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
  // Stop returns only after the running handler, which sleeps 300 ms, has finished.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  // Less than 5 s shows the idle connection did not hold Stop up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  client.join();
  EXPECT_EQ(body, "done");
  EXPECT_FALSE(server_->Listening());
  // Once stopped, the port no longer accepts connections.
  EXPECT_LT(ConnectFrom("127.0.0.1", port_), 0);
  close(idle);
  server_->Stop();  // a second Stop is harmless
}

TEST_F(HttpServerTest, ReportsPortInUseAndBadPort) {
  StartServer(Echo);
  THttpServer second(Echo);
  std::string error;
  EXPECT_FALSE(second.Listen(port_, error, "127.0.0.1"));
  // The bind error names the address and port with the system's reason.
  EXPECT_EQ(error, "cannot bind to 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
  // A port outside 1..65535 is refused before any bind.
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
