/*
 * Tests the HTTP API thread's access rules, routing and logging. The allow-list parser and matcher
 * are checked alone from tables; most other cases start a real server on the loopback interface
 * and talk to it with raw or library requests from chosen source addresses. The ApiServer fixture
 * captures the log and supplies a shared app context. Tests that fake the clock install it before
 * the server starts, and the fixture clears it afterwards. Several cases drive TBaseApiThread or
 * TTestApiThread directly through HandleRequest, LogServerRefusal, FlushRefusedLog or BuildStatus
 * to check one step without sockets.
 */
#include "framework/basethreadapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "common/logcapture.h"
#include "common/loopback.h"
#include "common/privatenetwork.h"
#include "common/wait.h"
#include "framework/logger.h"
#include "framework/testutil_api.h"
#include "framework/versioninfo.h"
#include "platform/datetime.h"
#include "platform/handover.h"
#include "platform/json.h"

namespace {

// Counts lines that hold the fragment, each line at most once however often the fragment appears
// in it. An empty fragment matches every line, because find of an empty string returns 0.
int CountContaining(const std::vector<std::string>& lines, const std::string& fragment) {
  int count = 0;
  for (const auto& line : lines)
    if (line.find(fragment) != std::string::npos) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Allow list, without a server

struct TAllowCase {
  // Whitelist is the semicolon-separated list as a config would hold it, Address is the client
  // checked against it, and Allowed is the expected answer.
  const char* Whitelist;
  const char* Address;
  bool Allowed;
};

class AllowList : public ::testing::TestWithParam<TAllowCase> {};

// Parses the list fresh for every row and prints both strings on failure, so a failing row names
// itself.
TEST_P(AllowList, AdmitsExactlyTheListedClients) {
  const auto& c = GetParam();
  EXPECT_EQ(IsIPAllowed(ParseAllowedIPs(c.Whitelist), c.Address), c.Allowed)
      << c.Whitelist << " / " << c.Address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AllowList,
    ::testing::Values(
        TAllowCase{"127.0.0.1", "127.0.0.1", true}, TAllowCase{"127.0.0.1", "192.168.1.5", false},
        TAllowCase{"192.168.1.10-20; 10.0.0.0/8 ;;", "192.168.1.15", true},
        TAllowCase{"192.168.1.10-20; 10.0.0.0/8 ;;", "192.168.1.10", true},
        TAllowCase{"192.168.1.10-20; 10.0.0.0/8 ;;", "192.168.1.20", true},
        TAllowCase{"192.168.1.10-20; 10.0.0.0/8 ;;", "10.200.3.4", true},
        TAllowCase{"192.168.1.10-20; 10.0.0.0/8 ;;", "192.168.1.21", false},
        TAllowCase{"192.168.1.10-20; 10.0.0.0/8 ;;", "11.0.0.1", false},
        TAllowCase{"10.1.0.0/x", "10.1.0.77", true}, TAllowCase{"10.1.0.0/x", "10.1.1.1", false},
        TAllowCase{"10.1.0.0/", "10.1.0.200", true}, TAllowCase{"10.1.2.3/33", "10.1.2.3", true},
        TAllowCase{"10.1.2.3/33", "10.1.2.4", false}, TAllowCase{"10.1.2.3/99", "10.1.2.3", true},
        TAllowCase{"0.0.0.0/0", "203.0.113.9", true},
        TAllowCase{"192.168.1.10-192.168.1.20", "192.168.1.15", false}, TAllowCase{"", "127.0.0.1", false},
        TAllowCase{" ; ;", "127.0.0.1", false}, TAllowCase{"127.0.0.1 127.0.0.2", "127.0.0.2", false},
        TAllowCase{"\t127.0.0.2\r\n", "127.0.0.2", true}, TAllowCase{"garbage", "127.0.0.1", false}));

// The expectations fit adding each part times its place value: 192, 168, 1 and 10 give 0xC0, 0xA8,
// 0x01 and 0x0A.
TEST(IPToLongWord, ReadsFourDecimalPartsWithoutRangeChecks) {
  EXPECT_EQ(IPToLongWord("192.168.1.10"), 0xC0A8010Au);
  // Anything but exactly four dotted parts gives 0, and so does an IPv6 text.
  EXPECT_EQ(IPToLongWord("1.2.3"), 0u);
  EXPECT_EQ(IPToLongWord("1.2.3.4.5"), 0u);
  // A part that isn't a number counts as 0.
  EXPECT_EQ(IPToLongWord("1.2.x.4"), 0x01020004u);
  // 0x01020000 plus 256 gives 0x01020100.
  EXPECT_EQ(IPToLongWord("1.2.0.256"), 0x01020100u);  // the excess spills into the octet above
  // Adding -1 into the 32-bit result leaves every bit set.
  EXPECT_EQ(IPToLongWord("0.0.0.-1"), 0xFFFFFFFFu);
  EXPECT_EQ(IPToLongWord("::1"), 0u);
}

TEST(ParseAllowedIPs, BuildsOneEntryPerItemOfItsKind) {
  // The trailing ";; " items are dropped, so four real items give four entries in input order.
  const auto list = ParseAllowedIPs("10.0.0.1; 192.168.1.10-20;10.0.0.0/8;10.1.0.0/0;; ");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Kind, ekSingle);
  EXPECT_EQ(list[0].Address, 0x0A000001u);
  EXPECT_EQ(list[1].Kind, ekRange);
  // The range end keeps the start's first three octets: 192.168.1 with 20 gives 0xC0A80114.
  EXPECT_EQ(list[1].RangeStart, 0xC0A8010Au);
  EXPECT_EQ(list[1].RangeEnd, 0xC0A80114u);
  EXPECT_EQ(list[2].Kind, ekSubnet);
  // A /8 prefix sets the eight high bits of the mask.
  EXPECT_EQ(list[2].Mask, 0xFF000000u);
  EXPECT_EQ(list[2].Network, 0x0A000000u);
  EXPECT_EQ(list[3].Mask, 0u);
  EXPECT_EQ(list[3].Network, 0u);
}

// ---------------------------------------------------------------------------
// Real HTTP on 127.0.0.1

class ApiServer : public ::testing::Test {
 protected:
  // Reads the version before each test so that StatusDocument can compare against AppVersion.
  void SetUp() override { ReadAppVersion(); }
  // Clears any fake clock a test installed, so the next test does not inherit its time.
  void TearDown() override { platform::SetClock({}); }
  TLogCapture log;
  // This context is handed to the servers; worker statuses set on it appear in /api/status.
  TSharedAppContext context;
};

TEST_F(ApiServer, AllowListDecidesBySourceAddress) {
  // The range 10-20 includes both ends and /24 covers 127.0.1.x; the rows below probe at each edge
  // and just past it.
  UseTestConfig("127.0.0.1; 127.0.0.10-20; 127.0.1.0/24");
  TRunningApi server(&context);
  ASSERT_NE(server.Port(), 0);
  struct TCase {
    const char* Source;
    int Status;
  };
  for (const auto& c : {TCase{"127.0.0.1", 200}, TCase{"127.0.0.10", 200}, TCase{"127.0.0.15", 200},
                        TCase{"127.0.0.20", 200}, TCase{"127.0.0.21", 403}, TCase{"127.0.0.9", 403},
                        TCase{"127.0.1.7", 200}, TCase{"127.0.2.1", 403}}) {
    // Each request carries a valid token, so only the allow list can turn it away. A refusal is
    // answered 403 and logged with the source address.
    const auto answer = Get(server.Port(), "/api/list", "test-worker", c.Source);
    EXPECT_EQ(answer.Status, c.Status) << c.Source;
    if (c.Status == 403) {
      EXPECT_EQ(answer.Body, "{\"error\":\"Forbidden\"}");
      EXPECT_TRUE(log.Contains(std::string("[WARN ] IP ") + c.Source + " is not allowed")) << c.Source;
    }
  }
}

TEST_F(ApiServer, TokenCheckComesBeforeAllowListAndRoutes) {
  UseTestConfig("127.0.0.1");
  TRunningApi server(&context);
  // Refused address, no token: 401, not 403; unknown path, no token: 401, not 404.
  auto answer = Get(server.Port(), "/api/list", "", "127.0.0.2");
  EXPECT_EQ(answer.Status, 401);
  EXPECT_EQ(answer.Body, "{\"error\":\"API token required\"}");
  EXPECT_NE(answer.Head.find("Content-Type: application/json"), std::string::npos);
  // The refusal line names method, target and source. The absent allow-list warning shows that
  // check never ran.
  EXPECT_TRUE(log.Contains("[WARN ] GET /api/list from 127.0.0.2: not authorized: API token required"));
  EXPECT_FALSE(log.Contains("IP 127.0.0.2 is not allowed"));

  answer = Get(server.Port(), "/no/such/path?q=1", "bad", "127.0.0.1");
  EXPECT_EQ(answer.Status, 401);
  // The request's token appears in the reason. Its quotes are escaped in the JSON body but left
  // plain in the log line.
  EXPECT_EQ(answer.Body, "{\"error\":\"Token \\\"bad\\\" not found\"}");  // the reason escaped
  EXPECT_TRUE(log.Contains("GET /no/such/path?q=1 from 127.0.0.1: not authorized: Token \"bad\" not found"));

  // A token check that fails is answered and the server goes on.
  answer = Get(server.Port(), "/api/list", "test-broken");
  EXPECT_EQ(answer.Status, 500);
  EXPECT_EQ(answer.Body, "{\"error\":\"Internal server error\", \"message\":\"Cannot read the token file\"}");
  EXPECT_TRUE(log.Contains(
      "[ERROR] GET /api/list from 127.0.0.1: token check failed: ETestFailure: Cannot read the token file"));
  EXPECT_EQ(Get(server.Port(), "/api/list").Status, 200);
}

TEST_F(ApiServer, BaseTokenCheckRefusesEverything) {
  UseTestConfig();
  // Runs the base class without a server; HandleRequest is called directly on a hand-built
  // request.
  TBaseApiThread api(&context);
  api.Init();
  platform::THttpRequest request;
  request.Method = "GET";
  request.Target = "/api/list";
  request.RemoteIP = "127.0.0.1";
  platform::THttpResponse response;
  api.HandleRequest(request, response);
  EXPECT_EQ(response.Status, 401);
  // The base token check refuses with this fixed reason, so serving anything needs a descendant's
  // own check.
  EXPECT_EQ(response.Body, "{\"error\":\"This function should be implemented in descendants.\"}");
}

TEST_F(ApiServer, NormalisesPathAndMatchesFirstRoute) {
  UseTestConfig();
  TRunningApi server(&context);
  struct TCase {
    const char* Method;
    const char* Target;
    int Status;
    const char* Body;  // nullptr: not compared
  };
  const std::string unknown = "{\"error\":\"Unknown endpoint\"}";
  for (const auto& c : {
           // Trailing slashes and the query are dropped before matching, and paths and methods
           // compare case-sensitively. An unmatched method or path gives 404 with the same body.
           // The item route takes a number and an optional second part, which is handed over as an
           // empty string when absent; a first part that isn't a number matches no route.
           TCase{"GET", "/api/list/", 200, nullptr}, TCase{"GET", "/api/list//", 200, nullptr},
           TCase{"GET", "/api/list?x=1", 200, nullptr}, TCase{"GET", "/api/list/?x=/", 200, nullptr},
           TCase{"GET", "/api/openapiXjson", 200, nullptr},  // "." in the pattern is a wildcard
           TCase{"GET", "/API/LIST", 404, unknown.c_str()},
           TCase{"DELETE", "/api/list", 404, unknown.c_str()}, TCase{"GET", "/", 404, unknown.c_str()},
           TCase{"GET", "/api/test/item/42", 200, "{ \"params\" : [\"42\", \"\"], \"role\" : \"worker\" }"},
           TCase{"GET", "/api/test/item/42/abc/", 200,
                 "{ \"params\" : [\"42\", \"abc\"], \"role\" : \"worker\" }"},
           TCase{"GET", "/api/test/item/x", 404, unknown.c_str()},
           TCase{"get", "/api/list", 400, nullptr},  // methods are case-sensitive: refused by the server
       }) {
    // RawExchange sends the exact bytes, so targets with doubled slashes or a lowercase method
    // reach the server unaltered.
    const auto answer = RawExchange(server.Port(), RequestText(c.Method, c.Target, "test-worker"));
    EXPECT_EQ(answer.Status, c.Status) << c.Method << " " << c.Target;
    if (c.Body) {
      EXPECT_EQ(answer.Body, c.Body) << c.Method << " " << c.Target;
    }
  }
  // The debug line shows the target as received, doubled slash included, and marks requests that
  // matched no route.
  EXPECT_TRUE(log.Contains("[DEBUG] Incoming DELETE request /api/list from 127.0.0.1 (unknown endpoint)"));
  EXPECT_TRUE(log.Contains("[DEBUG] Incoming GET request /api/list// from 127.0.0.1"));
  EXPECT_TRUE(log.Contains("[DEBUG] Incoming GET request /api/test/item/42/abc/ from 127.0.0.1"));
}

// Each capture is percent-decoded once, in either letter case. A plus sign stays, and a percent
// sign not followed by two hex digits is kept as written. If the decoded bytes hold a NUL or are
// not well-formed UTF-8, an empty string is handed over instead.
TEST(RouteParamText, DecodesOnceAndRefusesWhatNamesNothing) {
  const struct {
    const char* Captured;
    std::string Handed;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"Till%202%20Scale", "Till 2 Scale"},
      {"%D0%9A%D0%B0%D1%81%D0%B0", "\xD0\x9A\xD0\xB0\xD1\x81\xD0\xB0"},
      {"%e2%82%ac", "\xE2\x82\xAC"},  // either letter case
      {"a%2Fb", "a/b"},
      {"%252F", "%2F"},  // once only
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"\xD0\x9A", "\xD0\x9A"},  // raw UTF-8 passes
      {"%00", ""},
      {"Till%00", ""},
      {"%FF", ""},
      {"%D0", ""},     // a sequence cut short
      {"%C0%AF", ""},  // an overlong "/"
      {"\xFF", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TBaseApiThread::RouteParamText(c.Captured), c.Handed) << c.Captured;
}

TEST_F(ApiServer, HandlersGetDecodedPartsAndLogsTheUrlAsReceived) {
  UseTestConfig();
  TRunningApi server(&context);
  const struct {
    const char* Target;
    const char* Body;
  } cases[] = {
      {"/api/test/item/42/a%20b", "{ \"params\" : [\"42\", \"a b\"], \"role\" : \"worker\" }"},
      {"/api/test/item/42/a%2Fb", "{ \"params\" : [\"42\", \"a/b\"], \"role\" : \"worker\" }"},
      {"/api/test/item/42/%00", "{ \"params\" : [\"42\", \"\"], \"role\" : \"worker\" }"},
  };
  // The router hands handlers the decoded parts. %2F becomes a slash inside one parameter rather
  // than splitting the path, and %00 yields an empty parameter.
  for (const auto& c : cases) {
    const auto answer = RawExchange(server.Port(), RequestText("GET", c.Target, "test-worker"));
    EXPECT_EQ(answer.Status, 200) << c.Target;
    EXPECT_EQ(answer.Body, c.Body) << c.Target;
  }
  // The log keeps the encoded target, not the decoded parameters.
  EXPECT_TRUE(log.Contains("[DEBUG] Incoming GET request /api/test/item/42/a%2Fb from 127.0.0.1"));
}

TEST_F(ApiServer, StatusRequestsAreNotLogged) {
  UseTestConfig();
  TRunningApi server(&context);
  EXPECT_EQ(Get(server.Port(), "/api/status").Status, 200);
  EXPECT_EQ(Get(server.Port(), "/api/status?x").Status, 200);
  EXPECT_EQ(Get(server.Port(), "/api/status/").Status, 200);
  const auto messages = log.Messages();
  // Only the exact target /api/status skips the incoming-request line. A query or a trailing slash
  // makes the line appear, though all three requests are answered 200.
  EXPECT_EQ(CountContaining(messages, "Incoming GET request /api/status from"), 0);
  EXPECT_EQ(CountContaining(messages, "Incoming GET request /api/status?x from"), 1);
  EXPECT_EQ(CountContaining(messages, "Incoming GET request /api/status/ from"), 1);
}

TEST_F(ApiServer, HandlerExceptionIsAnswered500AndLoggedWithItsTrace) {
  UseTestConfig();
  TRunningApi server(&context);
  // The test handler throws with a message that holds quotes and a line break.
  auto answer = Get(server.Port(), "/api/test/raise?id=7");
  EXPECT_EQ(answer.Status, 500);
  // The quotes and the break come back JSON-escaped inside message, next to the fixed error text.
  EXPECT_EQ(answer.Body,
            "{\"error\":\"Internal server error\", \"message\":\"Broken \\\"thing\\\"\\nsecond line\"}");

  const auto messages = log.Messages();
  size_t at = 0;
  while (at < messages.size() && messages[at].find("Handler ") == std::string::npos) ++at;
  // The error line, the raised-at line and at least one frame are needed, so at+2 must be in range
  // before indexing.
  ASSERT_LT(at + 2, messages.size());
  // The answer keeps the message's lines; the log record is one line.
  EXPECT_EQ(
      messages[at],
      "[ERROR] Handler ETestFailure in GET /api/test/raise?id=7 (matched /api/test/raise) from 127.0.0.1: "
      "Broken \"thing\" - second line");
  // The raised-at line carries a 16-digit hex address, which must not be zero.
  EXPECT_TRUE(std::regex_match(messages[at + 1], std::regex(R"(\[ERROR\]   raised at   \$[0-9A-F]{16})")))
      << messages[at + 1];
  EXPECT_NE(messages[at + 1], "[ERROR]   raised at   $0000000000000000");
  bool handlerFrame = false;
  // Frame lines run until the first record without the frame prefix; one of them must name
  // HandleRaise.
  for (size_t i = at + 2; i < messages.size() && messages[i].rfind("[ERROR]   frame   $", 0) == 0; ++i)
    handlerFrame = handlerFrame || messages[i].find("TTestApiThread::HandleRaise") != std::string::npos;
  EXPECT_TRUE(handlerFrame) << "no frame names the raising handler";

  // Any exception, and the server goes on.
  answer = Get(server.Port(), "/api/test/raise-std");
  // Here the class shown is runtime_error, no trace is checked, and the body carries only the
  // what() text.
  EXPECT_EQ(answer.Status, 500);
  EXPECT_EQ(answer.Body, "{\"error\":\"Internal server error\", \"message\":\"plain failure\"}");
  EXPECT_TRUE(
      log.Contains("[ERROR] Handler runtime_error in GET /api/test/raise-std (matched /api/test/raise-std) "
                   "from 127.0.0.1: plain failure"));
  EXPECT_EQ(Get(server.Port(), "/api/list").Status, 200);
}

TEST_F(ApiServer, PollingRoutesAreSummarised) {
  // EncodeDateTime counts in days, hence one second is 1/86400.
  std::atomic<double> now{platform::EncodeDateTime({2024, 5, 1, 10, 0, 0, 0})};
  const double second = 1.0 / 86400;
  // The clock is installed before the server starts, so the poll tracker and its flusher read it.
  platform::SetClock([&now] { return now.load(); });
  UseTestConfig();
  TRunningApi server(&context);

  for (int i = 0; i < 50; ++i) {
    // Fifty polls half a second apart, sent with a trailing slash. The key drops the slash, and
    // only the first poll is logged, announcing the summary.
    ASSERT_EQ(Get(server.Port(), "/api/test/poll/").Status, 200);
    now = now + 0.5 * second;
  }
  auto messages = log.Messages();
  EXPECT_EQ(CountContaining(messages,
                            "[DEBUG] Incoming GET request /api/test/poll (polling; subsequent calls will "
                            "be summarized)"),
            1);
  EXPECT_EQ(CountContaining(messages, "Incoming GET request /api/test/poll/ from"), 0);

  // After the loop the clock stands at 25 s, which is 50 steps of 0.5 s. The last poll was at 24.5
  // s and is printed as second 24.
  now = now + 6 * second;  // 31 s after the flusher started
  EXPECT_TRUE(log.WaitFor("[DEBUG] GET /api/test/poll polled 50 times (10:00:00 - 10:00:24)"));

  // A second key polled once; its flush proves that a flush ran in which the
  // first key, no longer called, wrote nothing.
  ASSERT_EQ(Get(server.Port(), "/api/test/poll2").Status, 200);
  now = now + 31 * second;
  EXPECT_TRUE(log.WaitFor("[DEBUG] GET /api/test/poll2 polled 1 times (10:00:31 - 10:00:31)"));
  EXPECT_EQ(CountContaining(log.Messages(), "GET /api/test/poll polled"), 1);

  // The summary keeps the key's first time; the last flush runs at shutdown.
  ASSERT_EQ(Get(server.Port(), "/api/test/poll").Status, 200);
  // Stop returns after the final flush has written, which is why Contains is enough here rather
  // than WaitFor.
  server.Stop();
  EXPECT_TRUE(log.Contains("[DEBUG] GET /api/test/poll polled 1 times (10:00:00 - 10:01:02)"));
}

// One address may hold 32 connections at once.
TEST_F(ApiServer, ThirtyTwoRequestsRunSideBySide) {
  UseTestConfig();
  TRunningApi server(&context);
  // Set to 32 before any client connects. Every client must get the together:true answer, which
  // the failure message ties to each request running on its own thread.
  server.Api().GatherTarget = 32;
  std::atomic<int> together{0}, ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i)
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.Port());
      // A long read time-out keeps slow answers from counting as failures.
      client.set_read_timeout(30, 0);
      auto result = client.Get("/api/test/gather", {{"X-API-KEY", "test-worker"}});
      if (result && result->status == 200) {
        ++ok;
        if (result->body == "{\"together\":true}") ++together;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(together.load(), 32) << "requests were not served on threads of their own";
}

TEST_F(ApiServer, BodyLimitIsLargerOnlyForAnAdministratorsUpgradeUpload) {
  UseTestConfig();
  TRunningApi server(&context);
  // 2 MiB exceeds the ordinary body limit, as the 413 shows, while three bytes echo back their
  // size.
  const std::string big(2 * 1024 * 1024, 'x');
  auto answer = RawExchange(server.Port(), RequestText("POST", "/api/test/echo", "test-worker", "", big));
  EXPECT_EQ(answer.Status, 413);
  answer = RawExchange(server.Port(), RequestText("POST", "/api/test/echo", "test-worker", "", "abc"));
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "{\"size\":3}");
  // With an administrator token, the upgrade route accepts the same 2 MiB body past the ordinary
  // limit.
  answer = RawExchange(server.Port(), RequestText("POST", "/api/admin/upgrade", "test-admin", "", big));
  EXPECT_NE(answer.Status, 413);
  // Anyone else is refused on the headers, as usual, before the body.
  answer = RawExchange(server.Port(), RequestText("POST", "/api/admin/upgrade", "test-worker", "", big));
  EXPECT_EQ(answer.Status, 403);
  EXPECT_EQ(answer.Body, "{\"error\":\"Forbidden\"}");
  answer = RawExchange(server.Port(), RequestText("POST", "/api/admin/upgrade", "", "", big));
  EXPECT_EQ(answer.Status, 401);
  EXPECT_EQ(answer.Body, "{\"error\":\"API token required\"}");
  // Even the administrator token is refused 403 from an address off the default allow list, which
  // holds only 127.0.0.1.
  answer = RawExchange(server.Port(), RequestText("POST", "/api/admin/upgrade", "test-admin", "", big),
                       "127.0.0.2");
  EXPECT_EQ(answer.Status, 403);
}

// 64 MiB of bodies may be on their way at once, from every caller together.
TEST_F(ApiServer, BodiesPastTheBoundAreRefusedBusyAndLogged) {
  UseTestConfig();
  TRunningApi server(&context);
  // Six more than the 64 one-MiB bodies the bound allows.
  constexpr size_t kBodies = 70;
  // Each request declares a 1 MiB body but sends only 16 KiB, so accepted bodies stay in flight
  // and keep their share of the bound.
  const std::string head =
      "POST /api/test/echo HTTP/1.1\r\nHost: x\r\nX-API-KEY: test-worker\r\n"
      "Content-Length: 1048576\r\n\r\n" +
      std::string(16 * 1024, 'b');
  std::vector<int> fds;
  for (size_t i = 0; i < kBodies; ++i) {
    fds.push_back(ConnectFrom("127.0.0.1", server.Port()));
    ASSERT_GE(fds.back(), 0);
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE in the test process.
    ASSERT_EQ(::send(fds.back(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  // The bodies past the first 64 are answered at once; the others wait for the rest.
  std::vector<std::string> texts;
  std::vector<bool> ended;
  size_t busy = 0;
  // CollectAnswers returns how many connections have ended with an answer. The wait succeeds when
  // exactly six have, which is 70 minus 64.
  EXPECT_TRUE(WaitUntil([&] { return (busy = CollectAnswers(fds, texts, ended)) == kBodies - 64; }))
      << busy << " answered";
  // Only ended connections are parsed; the rest still wait for their bodies.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!ended[i]) continue;
    const TRawResponse answer = ParseAnswer(texts[i]);
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(answer.Body, "{\"error\":\"Server busy\"}");
  }
  // One warning per refused body gives six lines, each naming the bound.
  EXPECT_EQ(
      CountContaining(log.Lines(),
                      "[WARN ] Request body from 127.0.0.1 refused: 64 MiB of bodies are being received"),
      static_cast<int>(kBodies - 64));
  // An administrator's upgrade upload is received apart, and so still fits.
  const auto upload = RawExchange(server.Port(), RequestText("POST", "/api/admin/upgrade", "test-admin", "",
                                                             std::string(2 * 1024 * 1024, 'x')));
  // A 422 rather than 503 or 413 shows that the 2 MiB upload got through while 64 bodies were in
  // flight. The answer is the handler's own complaint about the file.
  EXPECT_EQ(upload.Status, 422);
  EXPECT_EQ(upload.Body, "{\"error\":\"No file uploaded\"}");
  for (int fd : fds) ::close(fd);
}

TEST_F(ApiServer, RefusedRequestsCannotFloodTheLog) {
  std::atomic<double> now{platform::EncodeDateTime({2024, 5, 1, 10, 0, 0, 0})};
  const double second = 1.0 / 86400;
  platform::SetClock([&now] { return now.load(); });
  UseTestConfig();
  TBaseApiThread api(&context);  // refuses every request with 401
  api.Init();
  // Connections the server refuses at its caps, and bodies it refuses at its
  // bound, count like refused requests; the till's own addresses as one.
  platform::THttpRefusal connection;
  // A connection refused at the per-address and total caps; both counts appear in the warning
  // text.
  connection.Address = "10.9.8.5";
  connection.FromAddress = 256;
  connection.Total = 300;
  platform::THttpRefusal body;
  body.Kind = platform::THttpRefusal::TKind::Bodies;
  body.Address = "10.9.8.4";
  // The warning checked below names the 64 MiB bound, not this byte count.
  body.BodyBytes = 63 * 1024 * 1024 + 700 * 1024;
  platform::THttpRefusal local = connection;
  // Local refusals are worded "from this computer", and the summary counts them together whatever
  // their 127.0.0.x address.
  local.Local = true;
  auto refuseLocal = [&](int count) {
    for (int i = 0; i < count; ++i) {
      local.Address = "127.0.0." + std::to_string(3 + i % 50);
      api.LogServerRefusal(local);
    }
  };
  for (int i = 0; i < 5; ++i) {
    api.LogServerRefusal(connection);
    api.LogServerRefusal(body);
  }
  refuseLocal(5);
  platform::THttpRequest request;
  request.Method = "GET";
  // An over-8 KiB target ending in a line break and a log-like line. It checks that records stay
  // short and that no text after the break reaches the log.
  request.Target = "/api/list?" + std::string(8192, 'q') + "\r\n2024-05-01 10:00:00 [ERROR] forged";
  platform::THttpResponse response;
  auto refuseRequests = [&](const std::string& address, int count) {
    request.RemoteIP = address;
    for (int i = 0; i < count; ++i) {
      response = platform::THttpResponse();
      api.HandleRequest(request, response);
      ASSERT_EQ(response.Status, 401);
    }
  };
  refuseRequests("10.9.8.7", 10000);
  refuseRequests("10.9.8.6", 1);
  refuseLocal(150);
  // A flood from 2,000 addresses writes no more.
  for (int i = 0; i < 2000; ++i) refuseRequests("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 3);

  const auto lines = log.Lines();
  // The number of lines written per minute before refusals are only counted. Fifteen of them went
  // to the early connection, body and local refusals, leaving 25 for 10.9.8.7.
  const int bound = 40;
  EXPECT_EQ(CountContaining(lines, "[WARN ] Connection from 10.9.8.5 refused: too many connections (256 from this "
                                   "address, 300 in all)"),
            5);
  EXPECT_EQ(CountContaining(
                lines, "[WARN ] Request body from 10.9.8.4 refused: 64 MiB of bodies are being received"),
            5);
  EXPECT_EQ(CountContaining(lines,
                            "[WARN ] Connection from 127.0.0.3 refused: too many connections (256 from this "
                            "computer, 300 in all)"),
            1);
  // The five local lines carry different addresses, each worded as from this computer.
  EXPECT_EQ(CountContaining(lines, "from this computer, 300 in all)"), 5);
  EXPECT_EQ(CountContaining(lines, "from 10.9.8.7: not authorized"), bound - 15);
  EXPECT_EQ(CountContaining(lines, ": not authorized"), bound - 15);
  EXPECT_EQ(CountContaining(lines, "forged"), 0);
  // Every record, the long target included, stays under 400 characters.
  for (const auto& line : lines) EXPECT_LT(line.size(), 400u) << line.substr(0, 100);

  // Within the minute nothing is summed up; after it, the addresses with the
  // most in a line each, and all the others in one.
  now = now + 59 * second;
  api.FlushRefusedLog();
  EXPECT_EQ(CountContaining(log.Messages(), "more refused requests"), 0);
  now = now + 2 * second;
  api.FlushRefusedLog();
  const auto messages = log.Messages();
  // 10,000 refused minus the 25 written gives 9,975. All 150 local refusals after the first five
  // went unwritten.
  EXPECT_EQ(CountContaining(messages, "[WARN ] 9975 more refused requests from 10.9.8.7"), 1);
  EXPECT_EQ(CountContaining(messages, "[WARN ] 150 more refused requests from this computer"), 1);
  EXPECT_EQ(CountContaining(messages, "[WARN ] 3 more refused requests from 10.1.0.0"), 1);
  EXPECT_EQ(CountContaining(messages, "more refused requests from 10.1."), 5);
  EXPECT_EQ(CountContaining(messages, "more refused requests from other addresses"), 1);
  EXPECT_EQ(CountContaining(messages, "more refused requests"), 8);
  // Every refusal left out is counted once.
  int64_t summed = 0;
  for (const auto& message : messages) {
    const auto at = message.find("[WARN ] ");
    if (message.find("more refused requests") != std::string::npos && at != std::string::npos)
      summed += std::stoll(message.substr(at + 8));
  }
  EXPECT_EQ(summed, 10 + 155 + 10000 + 1 + 6000 - bound);
  // A new minute writes lines again.
  refuseRequests("10.9.8.7", 1);
  // The flush began a new minute, so one refusal is written again.
  EXPECT_EQ(CountContaining(log.Lines(), "from 10.9.8.7: not authorized"), bound - 15 + 1);
}

// One host on the shop's network, off the allow list, connects, sends a GET
// and closes as fast as it can from 200 addresses; the till's own requests
// are answered beside it and the refusal lines stay bounded.
TEST_F(ApiServer, AStormFromTheShopsNetworkWritesABoundedLogAndLeavesTheTillServed) {
  std::vector<std::string> storm;
  for (int i = 1; i <= 200; ++i) storm.push_back("10.77." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1));
  std::vector<double> waited;  // seconds each request of the till's took
  std::string error;
  // Failure to run is reported through the return value and error, and the test is then skipped.
  const bool ran = RunInPrivateNetwork(
      storm,
      [&] {
        UseTestConfig("127.0.0.1");
        TRunningApi server(&context);
        ASSERT_NE(server.Port(), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        const std::string request = "GET /api/list HTTP/1.1\r\nHost: x\r\n\r\n";
        std::thread stormer([&] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
          // Runs until stopped or until 15 s pass, cycling through the storm addresses.
          for (size_t i = 0; !stop.load() && std::chrono::steady_clock::now() < end; ++i) {
            const int fd = ConnectFrom(storm[i % storm.size()], server.Port());
            // A failed connect is skipped and not counted in sent.
            if (fd < 0) continue;
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            ::close(fd);
            ++sent;
          }
        });
        // Twenty timed requests, 200 ms apart, each measured from sending to answer.
        for (int i = 0; i < 20; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          const auto started = std::chrono::steady_clock::now();
          const auto answer = Get(server.Port(), "/api/list");
          EXPECT_EQ(answer.Status, 200) << i;
          waited.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        stop = true;
        stormer.join();
        // Over 2,000 storm connections must have been made while the timed requests ran.
        EXPECT_GT(sent.load(), 2000);
        // A caller off the allow list still gets its answer.
        const auto refused = Get(server.Port(), "/api/list", "", storm[0]);
        EXPECT_EQ(refused.Status, 401);
        EXPECT_EQ(refused.Body, "{\"error\":\"API token required\"}");
        server.Stop();  // writes what was left out of the log
      },
      error);
  if (!ran) GTEST_SKIP() << error;
  // Once sorted, index 18 of 20 is the second slowest, so one slow outlier is tolerated but not
  // two.
  std::sort(waited.begin(), waited.end());
  ASSERT_EQ(waited.size(), 20u);
  EXPECT_LT(waited[18], 0.5) << "95th percentile";
  int refusalLines = 0;
  // Counts both per-address refusal lines and summary lines for the storm, including those the
  // final flush at Stop wrote.
  for (const auto& line : log.Messages())
    if (line.find("from 10.77.") != std::string::npos || line.find("from other addresses") != std::string::npos)
      ++refusalLines;
  EXPECT_LT(refusalLines, 100);

}

TEST_F(ApiServer, StatusDocument) {
  UseTestConfig();
  // With one OK worker, the overall status below is OK.
  context.SetWorkerStatus("Alpha", stOK, "Running");
  TRunningApi server(&context);
  const auto answer = Get(server.Port(), "/api/status");
  ASSERT_EQ(answer.Status, 200);
  const auto doc = platform::ParseJsonStrict(answer.Body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.Members()) keys.push_back(key);
  // Members are compared in order, so the document's key order is part of what is checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"startupTimestamp", "currentTimestamp", "workers", "version",
                                            "platform", "status"}));
  EXPECT_EQ(doc.Find("version")->AsString(), AppVersion);
  // Compares the platform object's serialised text, which fixes both the values and the spacing.
  EXPECT_EQ(doc.Find("platform")->ToString(), "{ \"os\" : \"linux\", \"arch\" : \"x86_64\" }");
  EXPECT_EQ(doc.Find("status")->AsString(), "OK");
  EXPECT_EQ(doc.Find("workers")->Item(0).Find("workerName")->AsString(), "Alpha");
}

TEST_F(ApiServer, StatusWithoutContext) {
  UseTestConfig();
  // Without a context, the status route answers 500 instead of reading workers.
  TRunningApi server(nullptr);
  const auto answer = Get(server.Port(), "/api/status");
  EXPECT_EQ(answer.Status, 500);
  EXPECT_EQ(answer.Body, "{\"error\":\"Application context is not available\"}");
}

struct TOverallCase {
  // Worker statuses in the order they are registered, and the overall text expected.
  std::vector<TStatus> Workers;
  const char* Overall;
};

class OverallStatus : public ::testing::TestWithParam<TOverallCase> {};

// GCC 12 reports a false -Wrestrict inside std::string's operator+ on a
// temporary string when it optimises; the strings never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST_P(OverallStatus, FollowsTheWorkersInOrder) {
  UseTestConfig();
  TSharedAppContext context;
  int n = 0;
  // Names W0, W1 and so on keep each worker distinct and in registration order.
  for (TStatus s : GetParam().Workers) context.SetWorkerStatus("W" + std::to_string(n++), s, "m");
  TTestApiThread api(&context);
  api.Init();
  platform::TJsonValue target = platform::TJsonValue::Object();
  // BuildStatus fills the object directly, without a server.
  api.BuildStatus(target);
  EXPECT_EQ(target.Find("status")->AsString(), GetParam().Overall);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A Warning or Error holds against later OK or Unknown workers, and an Error after a Warning gives
// Error. Between OK and Unknown the later worker decides, and with no workers the result is
// Unknown.
INSTANTIATE_TEST_SUITE_P(Table, OverallStatus,
                         ::testing::Values(TOverallCase{{stOK, stWarning, stOK}, "Warning"},
                                           TOverallCase{{stWarning, stError, stOK}, "Error"},
                                           TOverallCase{{stOK, stUnknown}, "Unknown"},
                                           TOverallCase{{stUnknown, stOK}, "OK"},
                                           TOverallCase{{stWarning, stUnknown, stOK}, "Warning"},
                                           TOverallCase{{}, "Unknown"}));

TEST_F(ApiServer, ConfigurationViewForAdministratorsWithSecretsMasked) {
  // A reference is kept so that the expected body can use the port the test config chose.
  TTestConfig& config = UseTestConfig();
  TRunningApi server(&context);
  auto answer = Get(server.Port(), "/api/admin/config", "test-worker");
  // A worker token is refused 403, not 401: the token is valid but isn't an administrator's.
  EXPECT_EQ(answer.Status, 403);
  EXPECT_EQ(answer.Body, "{\"error\":\"Forbidden\"}");

  answer = Get(server.Port(), "/api/admin/config", "test-admin");
  ASSERT_EQ(answer.Status, 200);
  // Values under password and sysdba_password are masked, inside arrays too, while passwords is
  // shown. The port and whitelist appear as configured.
  EXPECT_EQ(answer.Body,
            "{ \"main\" : { \"port\" : " + std::to_string(config.Port) +
                ", \"logfile\" : \"norvel.log\", \"whitelist\" : \"127.0.0.1\" }, \"database\" : { "
                "\"user\" : \"SYSDBA\", \"password\" : \"********\", \"passwords\" : \"not a secret\", "
                "\"receivers\" : [{ \"sysdba_password\" : \"********\", \"port\" : 3050 }] } }");
}

struct TPortCase {
  // Name becomes the generated test's suffix; Reason is a fragment the error line must contain.
  const char* Name;
  int Port;  // -1: a port another socket listens on
  const char* Reason;
};

class ListenFailure : public ::testing::TestWithParam<TPortCase> {};

TEST_P(ListenFailure, IsLoggedAndEndsTheThread) {
  TLogCapture log;
  TTestConfig& config = UseTestConfig();
  int blocker = -1;
  if (GetParam().Port >= 0) {
    config.Port = GetParam().Port;
  } else {
    // The zeroed sockaddr leaves the address at INADDR_ANY, so this socket holds the configured
    // port on every local address and the thread's own listen fails.
    blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config.Port));
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
  }
  // No context is given, since no request is ever served.
  TTestApiThread api(nullptr);
  api.Init();
  api.Start();
  api.WaitFor();  // ends by itself
  // Closed only after the thread has ended, so the port stays taken for the whole attempt.
  if (blocker >= 0) ::close(blocker);
  const std::string expected =
      "[ERROR] HTTP server cannot listen on port " + std::to_string(config.Port) + ": ";
  bool found = false;
  for (const auto& m : log.Messages())
    found = found || (m.rfind(expected, 0) == 0 && m.find(GetParam().Reason) != std::string::npos);
  EXPECT_TRUE(found) << expected << GetParam().Reason;
  EXPECT_TRUE(log.Contains("[INFO ] HTTP server thread shutting down"));
}

INSTANTIATE_TEST_SUITE_P(Table, ListenFailure,
                         ::testing::Values(TPortCase{"Zero", 0, "outside 1..65535"},
                                           TPortCase{"TooLarge", 70000, "outside 1..65535"},
                                           TPortCase{"Taken", -1, "Address already in use"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ApiServer, DrainsTheHandOverQueueWhileItWaits) {
  UseTestConfig();
  TRunningApi server(&context);
  std::thread::id ranOn;
  const auto caller = std::this_thread::get_id();
  // Synchronize blocks the caller until the queued function has run on another thread; here the
  // server's thread drains the queue while it waits.
  platform::Synchronize([&ranOn] { ranOn = std::this_thread::get_id(); });
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, caller);  // run by the API thread, the only draining thread here
  // An exception thrown inside the queued function comes back to the caller of Synchronize.
  EXPECT_THROW(platform::Synchronize([] { throw ETestFailure("handed back"); }), ETestFailure);
}

TEST_F(ApiServer, StopServerWithoutClients) {
  UseTestConfig();
  TRunningApi server(&context);
  ASSERT_NE(server.Port(), 0);
  EXPECT_TRUE(log.Contains("[INFO ] HTTP server thread starting"));
  EXPECT_TRUE(log.Contains("[INFO ] HTTP server active on port " + std::to_string(server.Port())));
  server.Api().StopServer();
  server.Api().WaitFor();
  const auto messages = log.Messages();
  // The shutdown line must come after the dummy-connection line, not merely appear somewhere.
  const auto stop =
      std::find(messages.begin(), messages.end(), "[INFO ] StopServer: sending dummy connection");
  ASSERT_NE(stop, messages.end());
  EXPECT_NE(std::find(stop, messages.end(), "[INFO ] HTTP server thread shutting down"), messages.end());
  // After shutdown the thread reports no listening port.
  EXPECT_EQ(server.Api().ListeningPort(), 0);
  EXPECT_EQ(Get(server.Port(), "/api/list").Status, 0);  // nobody listens any more
}

TEST_F(ApiServer, StopServerWaitsForRunningRequestsAndEndsIdleConnections) {
  UseTestConfig();
  TRunningApi server(&context);
  // An idle connection that never sends a request, and one inside a handler.
  const int idle = ConnectFrom("127.0.0.1", server.Port());
  ASSERT_GE(idle, 0);
  TRawResponse slow;
  std::thread client([&] { slow = Get(server.Port(), "/api/test/slow"); });
  // Entered turns non-zero once the slow handler runs, so StopServer below is sure to find a
  // request in progress.
  ASSERT_TRUE(WaitUntil([&] { return server.Api().Entered.load() != 0; }));

  const auto started = std::chrono::steady_clock::now();
  server.Api().StopServer();
  // Shutdown is logged while the handler is still blocked on Release.
  ASSERT_TRUE(log.WaitFor("[INFO ] HTTP server thread shutting down", 10000));
  // The handler still runs on its connection thread, so the thread may not end.
  EXPECT_FALSE(server.Api().Finished());
  // Releasing the handler lets its thread finish and lets the client get its 200.
  server.Api().Release.SetEvent();
  server.Api().WaitFor();
  client.join();
  EXPECT_EQ(slow.Status, 200);
  EXPECT_EQ(slow.Body, "{\"status\":\"ok\", \"message\":\"released\"}");
  // Well below the 30 s read time-out: the idle connection did not hold the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  ::close(idle);
}

}  // namespace
