/*
 * Runs HttpRequest against a TScriptedServer that answers each request with the next pushed
 * reaction and records what it received. The tests check that bodies and headers pass both ways
 * byte for byte, that a redirect is returned and not followed, and that the Answered, TimedOut and
 * NotDelivered flags tell failures apart, including an oversized answer and a refusing proxy.
 * HttpClientGlobalInit runs once for the suite before any request.
 */
#include "platform/httpclient.h"

#include <gtest/gtest.h>

#include "common/scriptedserver.h"

using namespace platform;

namespace {

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(HttpClientGlobalInit()); }
  THttpClientSettings Settings(int timeoutMs = 2000) {
    THttpClientSettings s;
    s.TimeoutMs = timeoutMs;
    return s;
  }
  TScriptedServer server;
};

TEST_F(HttpClient, PostsTheBodyAndHeadersAndReadsTheAnswer) {
  server.Push(TScriptedReaction::Reply(201, "Created Here", std::string("a\0b", 3),
                                       {"Content-Type: text/plain", "X-Custom:  value  "}));
  std::string body = std::string("\x00\x01\xFF", 3) + std::string(5000, 'z');
  auto r = HttpRequest("POST", server.BaseUrl() + "/cmd", {"Content-Encoding: gzip"}, "application/octet-stream",
                       body, Settings());
  ASSERT_TRUE(r.Answered) << r.ErrorText;
  EXPECT_EQ(r.StatusCode, 201);
  EXPECT_EQ(r.ReasonPhrase, "Created Here");
  EXPECT_EQ(r.Body, std::string("a\0b", 3));
  // Header lookup ignores case.
  EXPECT_EQ(r.Header("x-custom"), "value");
  EXPECT_EQ(r.Header("CONTENT-TYPE"), "text/plain");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, "/cmd");
  EXPECT_EQ(requests[0].Body, body);
  EXPECT_NE(requests[0].Head.find("HTTP/1.1\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/octet-stream");
  // No Expect header is sent even for this 5003-byte body, so the upload needs no extra round
  // trip.
  EXPECT_EQ(requests[0].Header("Expect"), "");
  // Our own gzip decoding: libcurl must not ask for or undo an encoding.
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "");
}

TEST_F(HttpClient, RedirectIsAnAnswerNotFollowed) {
  server.Push(TScriptedReaction::Reply(302, "Found", "moved", {"Location: /elsewhere"}));
  auto r = HttpRequest("POST", server.BaseUrl() + "/doc", {}, "", "x", Settings());
  ASSERT_TRUE(r.Answered);
  EXPECT_EQ(r.StatusCode, 302);
  EXPECT_EQ(r.Body, "moved");
  // A single recorded request proves the Location was not followed.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Which failures certainly kept the request from the server, and which may
// have let it arrive.
TEST_F(HttpClient, FailuresSayWhetherTheRequestCanHaveArrived) {
  struct TCase {
    const char* Name;
    std::string Url;
    TScriptedReaction Reaction;
    bool TimedOut;
    bool NotDelivered;
  };
  std::vector<TCase> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/cmd", {}, false, true},
      {"name not resolved", "http://no-such-host.invalid/cmd", {}, false, true},
      {"dropped after the body", server.BaseUrl() + "/doc", TScriptedReaction::DropConnection(), false, false},
      {"no answer in time", server.BaseUrl() + "/doc", TScriptedReaction::Silent(), true, false},
  };
  for (const auto& c : cases) {
    // Only cases aimed at the scripted server push a reaction, so no unused reaction is left
    // queued for a later case.
    if (c.Url.rfind(server.BaseUrl(), 0) == 0) server.Push(c.Reaction);
    // The 500 ms limit keeps the silent case short.
    auto r = HttpRequest("POST", c.Url, {}, "", "body", Settings(500));
    EXPECT_FALSE(r.Answered) << c.Name;
    EXPECT_EQ(r.TimedOut, c.TimedOut) << c.Name << ": " << r.ErrorText;
    EXPECT_EQ(r.NotDelivered, c.NotDelivered) << c.Name << ": " << r.ErrorText;
    EXPECT_FALSE(r.ErrorText.empty()) << c.Name;
  }
}

TEST_F(HttpClient, AnswerLargerThanTheLimitFails) {
  server.Push(TScriptedReaction::Reply(200, "OK", std::string(4096, 'x')));
  auto settings = Settings();
  settings.MaxBodyBytes = 1000;
  auto r = HttpRequest("POST", server.BaseUrl() + "/cmd", {}, "", "x", settings);
  // Beyond MaxBodyBytes the call counts as unanswered, yet the request did arrive, so NotDelivered
  // stays false and no partial body is kept.
  EXPECT_FALSE(r.Answered);
  EXPECT_FALSE(r.NotDelivered);
  EXPECT_TRUE(r.Body.empty());
}

TEST_F(HttpClient, ProxyThatRefusesMeansNotDelivered) {
  auto settings = Settings();
  settings.ProxyAddress = "127.0.0.1";
  settings.ProxyPort = ClosedPort();
  settings.ProxyUser = "user";
  settings.ProxyPass = "secret";
  auto r = HttpRequest("POST", server.BaseUrl() + "/cmd", {}, "", "x", settings);
  EXPECT_FALSE(r.Answered);
  EXPECT_TRUE(r.NotDelivered) << r.ErrorText;
  // The refused proxy connection means the scripted server recorded nothing.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
