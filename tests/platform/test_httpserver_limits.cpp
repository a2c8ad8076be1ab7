// The HTTP server's caps on connections (per caller, for the callers beside
// the till's own, and the till's own addresses as one caller) and its bound
// on the request bodies being received at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/rawhttp.h"
#include "common/wait.h"
#include "platform/httpserver.h"
#include "platform/process.h"
#include "platform/testutil_httpserver.h"
#include "platform/threads.h"

using namespace platform;

namespace {

// The server has closed the connection (it reads as ended at once).
bool ClosedByServer(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  char byte;
  return poll(&pfd, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Holds every "/hold" request in its handler until released (10 s at most)
// and answers the others "ok": connections whose requests are being handled
// are the ones that fill a cap.
struct THeldRequests {
  TEvent release{true, false};
  std::atomic<int> holding{0};
  std::atomic<int> inside{0};

  // Whatever way the test ends, no handler is left waiting on this.
  ~THeldRequests() {
    release.SetEvent();
    WaitUntil([this] { return inside.load() == 0; });
  }
  THttpRequestHandler Handler() {
    return [this](const THttpRequest& req, THttpResponse& res) {
      if (req.Path == "/hold") {
        ++inside;
        ++holding;
        release.WaitFor(10000);
        --inside;
      }
      res.Body = "ok";
    };
  }
  // A connection from source whose request is held; -1 when it fails.
  int Hold(const std::string& source, int port) {
    const int fd = ConnectFrom(source, port);
    if (fd < 0) return fd;
    const int before = holding.load();
    const std::string request = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!WaitUntil([&] { return holding.load() > before; })) {
      close(fd);
      return -1;
    }
    return fd;
  }
};

TEST_F(HttpServerTest, OneAddressCannotHoldEveryConnection) {
  THeldRequests held;
  server_ = std::make_unique<THttpServer>(held.Handler());
  THttpServerLimits limits;
  limits.MaxConnectionsPerAddress = 2;
  limits.LocalCaller = nullptr;  // the 127.0.0.x stand for callers from the shop's network
  server_->SetLimits(limits);
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();
  int idle1 = held.Hold("127.0.0.2", port);
  int idle2 = held.Hold("127.0.0.2", port);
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
  held.release.SetEvent();
  close(idle1);
  close(idle2);
}

TEST_F(HttpServerTest, AnswersBeyondConnectionLimitWith503) {
  THeldRequests held;
  server_ = std::make_unique<THttpServer>(held.Handler());
  THttpServerLimits limits;
  limits.MaxConnections = 2;
  limits.LocalCaller = nullptr;  // 127.0.0.1 stands for a caller from the shop's network
  server_->SetLimits(limits);
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();
  int idle1 = held.Hold("127.0.0.1", port);
  int idle2 = held.Hold("127.0.0.1", port);
  ASSERT_GE(idle1, 0);
  ASSERT_GE(idle2, 0);
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 2; }));
  std::string answer;
  EXPECT_EQ(RawStatus(port, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", &answer), 503);
  EXPECT_NE(answer.find("{\"error\":\"Too many connections\"}"), std::string::npos);
  held.release.SetEvent();
  close(idle1);
  close(idle2);
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 0; }));
  EXPECT_EQ(RawStatus(port, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), 200);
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
  EXPECT_EQ(RawStatus(port, request, &answer), 200) << answer;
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
  // A third shop-network caller is served too: the connection that has
  // spent longest on its head is closed for it.
  const int other = ConnectFrom("127.0.0.4", port);
  ASSERT_GE(other, 0);
  send(other, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadStatus(other, 5000, &answer), 200) << answer;
  close(other);
  EXPECT_TRUE(ClosedByServer(held.front()));
  EXPECT_FALSE(ClosedByServer(held.back()));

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
    // The till's new connection takes the place of the slowest head.
    {"SlowHeadsMakeRoomForTheTill", false, "127.0.0.1", 200},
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
    // the server closes every other connection to make room.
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
  std::string error;
  if (!RunFrom(c.NewFrom, [&] { Run(c); }, error)) GTEST_SKIP() << error;
}

INSTANTIATE_TEST_SUITE_P(Table, LocalRoom, ::testing::ValuesIn(kLocalRoomCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TBodyFloodCase {
  const char* Name;
  const char* From;       // the bodies' caller; 198.51.100.2 stands for one on the shop's network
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

const std::string kAnnounced = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 921600\r\n\r\n";

const TBodyFloodCase kBodyFloodCases[] = {
    // The announced length is charged before a byte of the body is read.
    {"AnnouncedLength", "127.0.0.1", kAnnounced, std::string(16 * 1024, 'b'), 921600},
    // Chunks are charged as they come: 600 KiB have grown the body to the
    // 1 MiB limit.
    {"Chunked", "127.0.0.1", "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
     Chunks(10, 60 * 1024), 1024 * 1024},
    // Callers beside the till's own hold a part of the bound only.
    {"FromTheShopsNetwork", "198.51.100.2", kAnnounced, std::string(16 * 1024, 'b'), 921600},
};

class BodyBound : public HttpServerTest, public ::testing::WithParamInterface<TBodyFloodCase> {
 protected:
  void Run(const TBodyFloodCase& c) {
    const bool fromTheTill = IsLoopbackAddress(c.From);
    server_ = std::make_unique<THttpServer>(Echo);
    THttpServerLimits limits;               // the standard bound on bodies
    limits.MaxConnectionsPerAddress = 400;  // room for every body here
    limits.MinBodyBytesPerSecond = 1;       // the bodies wait for the rest as long as the test runs
    server_->SetLimits(limits);
    const size_t bound = fromTheTill ? limits.MaxBodyBytesInAll : limits.MaxBodyBytesFromOthers;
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
      const int fd = ConnectFrom(c.From, server_->Port());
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
    EXPECT_LE(server_->BodyBytesInUse(), bound);
    EXPECT_GE(refused, kBodies - bound / c.Charge);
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
      EXPECT_EQ(notice.Address, c.From);
      EXPECT_EQ(notice.Local, fromTheTill);
      EXPECT_GT(notice.BodyBytes + c.Charge, bound);
    }

    // One more body from the till itself fits only beside the others'.
    std::string answer;
    EXPECT_EQ(RawStatus(server_->Port(), kAnnounced + std::string(921600, 't'), &answer),
              fromTheTill ? 503 : 200)
        << answer.substr(0, 200);
    // An allowed upload has a room of its own, so it still fits.
    const std::string upload(2 * 1024 * 1024, 'u');
    EXPECT_EQ(RawStatus(server_->Port(),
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
};

TEST_P(BodyBound, HoldsTheBodiesBeingReceivedInAll) {
  ASSERT_GE(RaiseOpenFileLimit(), 1000u) << "too few descriptors for 300 connections and their server ends";
  const TBodyFloodCase& c = GetParam();
  std::string error;
  if (!RunFrom(c.From, [&] { Run(c); }, error)) GTEST_SKIP() << error;
}

INSTANTIATE_TEST_SUITE_P(Table, BodyBound, ::testing::ValuesIn(kBodyFloodCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Requests that never finish: the head (sent first) and a piece sent again
// and again while the test runs.
struct TTrickleCase {
  const char* Name;
  std::string Head;
  std::string Piece;
  int EveryTicks;  // a piece every this many ticks of 100 ms
};

const TTrickleCase kTrickleCases[] = {
    // A head a byte at a time, ended by its deadline and begun again.
    {"SlowHeads", "GET /slow HTTP/1.1\r\nX-Slow: ", "a", 2},
    // Chunked bodies at 2 KiB/s, faster than the minimum body rate.
    {"SlowChunkedBodies", "POST /slow HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
     "800\r\n" + std::string(2048, 'c') + "\r\n", 10},
};

class SlowRequests : public HttpServerTest, public ::testing::WithParamInterface<TTrickleCase> {};

// 300 connections from the till's own addresses, each reopened when the
// server closes it, keep sending requests they never finish; the till's
// own requests are answered beside them.
TEST_P(SlowRequests, CannotHoldTheTillsRoom) {
  ASSERT_GE(RaiseOpenFileLimit(), 1000u) << "too few descriptors for 300 connections and their server ends";
  const TTrickleCase& c = GetParam();
  server_ = std::make_unique<THttpServer>(Echo);
  const THttpServerLimits limits;  // the standard room of 256 and head deadline of 10 s
  std::string error;
  ASSERT_TRUE(server_->Listen(0, error, "127.0.0.1")) << error;
  const int port = server_->Port();

  constexpr int kTricklers = 300;
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    std::vector<int> fds(kTricklers, -1);
    for (int tick = 0; !stop.load() && tick < 1200; ++tick) {
      for (int i = 0; i < kTricklers; ++i) {
        char byte;
        if (fds[i] >= 0 && recv(fds[i], &byte, 1, MSG_DONTWAIT) >= 0) {
          close(fds[i]);  // answered or closed by the server: begin again
          fds[i] = -1;
        }
        if (fds[i] < 0) {
          fds[i] = ConnectFrom("127.0.0." + std::to_string(2 + i % 10), port);
          if (fds[i] >= 0) send(fds[i], c.Head.data(), c.Head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if ((tick + i) % c.EveryTicks == 0) {
          send(fds[i], c.Piece.data(), c.Piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  });

  const std::string request = "POST /print HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\njob";
  int answered = 0;
  std::string misses;
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnectionsFrom("127.0.0.1") == limits.MaxConnectionsPerAddress; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the surplus connections now take turns in the room
  for (int i = 0; i < 10; ++i) {
    // The room is full again before each request.
    ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnectionsFrom("127.0.0.1") == limits.MaxConnectionsPerAddress; }))
        << server_->ActiveConnectionsFrom("127.0.0.1");
    const auto started = std::chrono::steady_clock::now();
    const int fd = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const int status = ReadStatus(fd, 5000, &answer);
    close(fd);
    const auto took = std::chrono::steady_clock::now() - started;
    if (status == 200 && took < std::chrono::seconds(1)) {
      ++answered;
      EXPECT_NE(answer.find("POST|/print|/print|||127.0.0.1|job"), std::string::npos) << answer;
    } else {
      misses += "request " + std::to_string(i) + ": \"" + answer.substr(0, 40) + "\" after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms\n";
    }
  }
  stop = true;
  trickler.join();
  EXPECT_GE(answered, 9) << misses;
}

INSTANTIATE_TEST_SUITE_P(Table, SlowRequests, ::testing::ValuesIn(kTrickleCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Connections from addresses whose every request is refused cost no thread
// each: one thread reads their heads side by side and sends the header
// check's answer, however many wait, while every other caller is served.
TEST_F(HttpServerTest, RefusedAddressesShareOneThread) {
  ASSERT_GE(RaiseOpenFileLimit(), 1000u) << "too few descriptors for 300 connections and their server ends";
  server_ = std::make_unique<THttpServer>(Echo);
  server_->SetHeaderCheck([](THttpRequest& req, THttpResponse& res, size_t&) {
    if (req.RemoteIP == "127.0.0.1" || req.Path == "/taken") return true;  // taken after all: served
    res.Status = 403;
    res.ContentType = "application/json";
    res.Body = "{\"error\":\"Forbidden\"}";
    res.SetHeader("X-Why", req.Header("X-Test"));
    return false;
  });
  server_->SetAddressRefused([](const std::string& address) { return address != "127.0.0.1"; });
  std::string error;
  {
    // The refusing thread running before Listen has gone on, as on a loaded
    // machine, must still serve.
    platform::SetStartedThreadsRunFirst(true);
    const bool listening = server_->Listen(0, error, "127.0.0.1");
    platform::SetStartedThreadsRunFirst(false);
    ASSERT_TRUE(listening) << error;
  }
  const int port = server_->Port();

  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(ConnectFrom("127.0.0.2", port));
    ASSERT_GE(held.back(), 0) << i;
    send(held.back(), "GET /x HTTP/1.1\r\nHo", 20, MSG_NOSIGNAL);
  }
  // Beyond the most that wait at once the oldest are closed.
  std::vector<std::string> texts;
  std::vector<bool> closed;
  EXPECT_TRUE(WaitUntil([&] { return CollectAnswers(held, texts, closed) == 300 - 256; }));
  EXPECT_TRUE(std::all_of(closed.begin(), closed.begin() + 44, [](bool c) { return c; }));
  EXPECT_EQ(server_->ConnectionThreads(), 0u);
  EXPECT_EQ(server_->ActiveConnections(), 0u);

  struct TCase {
    std::string Request;
    int Status;
    std::string Expected;  // in the answer
  };
  const std::string big(100 * 1024, 'b');
  for (const TCase& c : {
           TCase{"GET /x HTTP/1.1\r\nHost: x\r\nX-Test: why\r\n\r\n", 403,
                 "X-Why: why\r\nContent-Type: application/json\r\nContent-Length: 21\r\nConnection: "
                 "close\r\n\r\n{\"error\":\"Forbidden\"}"},
           TCase{"HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n", 403, "Content-Length: 21\r\nConnection: close\r\n\r\n"},
           // The body is never read, and the answer still arrives whole.
           TCase{"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
                 403, "{\"error\":\"Forbidden\"}"},
           TCase{"BREW /x HTTP/1.1\r\nHost: x\r\n\r\n", 405, "{\"error\":\"Method Not Allowed\"}"},
           TCase{"GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, ""},
           TCase{"GET /taken?q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
                 "GET|/taken|/taken|q||127.0.0.3|"},
       }) {
    SCOPED_TRACE(c.Request.substr(0, 40));
    const TRawResponse answer = RawExchange(port, c.Request, "127.0.0.3", 10);
    EXPECT_EQ(answer.Status, c.Status) << answer.Head;
    EXPECT_NE((answer.Head + "\r\n\r\n" + answer.Body).find(c.Expected), std::string::npos)
        << answer.Head << answer.Body;
    if (c.Request.rfind("HEAD", 0) == 0) {
      EXPECT_EQ(answer.Body, "");
    }
  }
  EXPECT_EQ(RawExchange(port, "GET /mine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").Status, 200);

  const auto started = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  for (int fd : held) close(fd);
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

}  // namespace
