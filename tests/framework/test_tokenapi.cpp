/*
 * Drives the token HTTP routes through a TTokenApiServer and checks the status, the exact JSON
 * body, the log lines and the token file on disk. Each test starts its own server with an empty
 * store. Bootstrap makes the single GET of the initialise route without a key and returns the
 * administrator key, which later calls pass as their key argument. The cases follow the order of
 * checks the server applies: is a token present, is it the bootstrap exception, is the role right,
 * is there a route, and is the body valid. Keys the server hands out are matched against
 * kTokenPattern.
 */
#include "framework/tokenapi.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/files.h"
#include "common/logcapture.h"
#include "framework/testutil_tokenapi.h"
#include "framework/tokens.h"
#include "platform/datetime.h"
#include "platform/folders.h"
#include "platform/json.h"

namespace {

// Upper-case hexadecimal groups of 8, 4, 4, 4 and 12 characters. It has no anchors and no capture
// group of its own, because it is spliced into the larger regexes below, which add both.
constexpr const char* kTokenPattern = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

// The admin token that a bootstrap from 127.0.0.1 hands out.
std::string Bootstrap(TTokenApiServer& server) {
  const TRawResponse answer = server.Call("GET", "/api/admin/initialise", "");
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the parse below still decides what is returned.
  EXPECT_EQ(answer.Status, 201) << answer.Body;
  platform::TJsonValue body;
  // An empty string stands for any failure: a body that is not JSON, or one without admin_token.
  // Callers test for emptiness, and Find is never dereferenced when it has found nothing.
  if (!platform::TryParseJson(answer.Body, body) || !body.Find("admin_token")) return "";
  return body.Find("admin_token")->AsString();
}

TEST(TokenApi, BeforeInitialisationOnlyTheExactBootstrapUrlPassesWithoutToken) {
  TTokenApiServer server;
  ASSERT_NE(server.Port(), 0);
  // Each row is one request with its expected status and exact body. An empty key sends no token,
  // which the first row shows answers "API token required".
  const struct {
    const char* method;
    const char* target;
    const char* key;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/list", "", 401, "{\"error\":\"API token required\"}"},
      {"GET", "/api/list", "ABC", 401, "{\"error\":\"Token not found\"}"},
      {"GET", "/api/admin/initialise?x=1", "", 401, "{\"error\":\"API token required\"}"},
      {"GET", "/api/admin/initialise/", "", 401, "{\"error\":\"API token required\"}"},
      // Passes the check with the bootstrap role, then finds no route.
      {"POST", "/api/admin/initialise", "", 404, "{\"error\":\"Unknown endpoint\"}"},
      {"DELETE", "/api/admin/initialise", "", 404, "{\"error\":\"Unknown endpoint\"}"},
  };
  // Only the exact path with GET counts as the bootstrap. A query string or a trailing slash is
  // treated as an ordinary request without a token. Other methods on the exact path pass the check
  // and then fail at routing.
  for (const auto& c : cases) {
    const TRawResponse answer = server.Call(c.method, c.target, c.key);
    EXPECT_EQ(answer.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.Body, c.body) << c.method << " " << c.target;
  }
  // Passing the bootstrap check creates nothing by itself: the POST and DELETE rows reached
  // routing, yet the store is still uninitialised.
  EXPECT_FALSE(platform::FileExists(server.TokenFile()));
}

TEST(TokenApi, BootstrapFromAnotherComputerIsRefusedLikeAnyRequestWithoutToken) {
  // An address of this machine other than loopback, used below as the request's source. It is
  // empty where the machine has none, and the test is then skipped.
  const std::string address = NonLoopbackAddress();
  if (address.empty())
    GTEST_SKIP() << "no non-loopback address here; IsLoopbackAddress.Table covers the decision";
  TTokenApiServer server;
  TLogCapture log;
  const TRawResponse answer = server.Call("GET", "/api/admin/initialise", "", "", address);
  EXPECT_EQ(answer.Status, 401);
  EXPECT_EQ(answer.Body, "{\"error\":\"API token required\"}");
  // The refusal is logged with the method, the path, the source address and the reason.
  EXPECT_TRUE(
      log.Contains("GET /api/admin/initialise from " + address + ": not authorized: API token required"));
  // The refused remote attempt must leave no file behind, or the local bootstrap that follows
  // would find an initialised store and fail.
  EXPECT_FALSE(platform::FileExists(server.TokenFile()));

  // The same request from the computer itself is the bootstrap.
  EXPECT_FALSE(Bootstrap(server).empty());
}

TEST(TokenApi, InitialiseOnceThenRefused) {
  TTokenApiServer server;
  TLogCapture log;
  const TRawResponse first = server.Call("GET", "/api/admin/initialise", "");
  ASSERT_EQ(first.Status, 201);
  std::smatch match;
  // The whole body must match, with the new key captured as group 1. The server's spaced JSON
  // layout is matched literally, so a change in its spacing fails this test.
  ASSERT_TRUE(
      std::regex_match(first.Body, match,
                       std::regex(std::string(R"re(\{ "status" : "ok", "message" : "Token database )re"
                                              R"re(initialised\.", "admin_token" : "()re") +
                                  kTokenPattern + R"re()" \})re")))
      << first.Body;
  const std::string admin = match[1];
  // The key is already in the token file as an administrator entry when the 201 answer arrives.
  EXPECT_NE(FileText(server.TokenFile()).find("\"" + admin + "\" : { \"role\" : \"administrator\""),
            std::string::npos);

  // AddToken returns the key of a new token with the given role.
  const std::string worker = server.AddToken("worker");
  // Without a token the bootstrap is over; with any valid token it is refused.
  EXPECT_EQ(server.Call("GET", "/api/admin/initialise", "").Body, "{\"error\":\"API token required\"}");
  // An administrator key and a worker key get the same 403 and the same body, so the refusal does
  // not depend on the role.
  for (const std::string& key : {admin, worker}) {
    const TRawResponse again = server.Call("GET", "/api/admin/initialise", key);
    EXPECT_EQ(again.Status, 403);
    EXPECT_EQ(again.Body, "{\"error\":\"Forbidden\", \"message\":\"Database is already initialised.\"}");
  }
  EXPECT_TRUE(log.Contains("[WARN ] Attempt to reinitialise existing token database."));
  // The admin token works for the other routes.
  EXPECT_EQ(server.Call("GET", "/api/admin/tokens", admin).Status, 200);
}

TEST(TokenApi, AdministrationRoutesNeedTheAdministratorRole) {
  TTokenApiServer server;
  const std::string admin = Bootstrap(server);
  const std::string target = server.AddToken("worker");
  const struct {
    const char* method;
    std::string target;
    const char* body;
  } routes[] = {
      {"GET", "/api/admin/tokens", ""},
      {"POST", "/api/admin/tokens", "this is { not JSON"},
      {"POST", "/api/admin/tokens", "{\"role\":\"administrator\",\"description\":\"escalate\"}"},
      {"DELETE", "/api/admin/token/" + target, ""},
  };
  // Roles are compared exactly: "Administrator" with a capital letter gets no more than a worker
  // or a probationer.
  for (const char* role : {"worker", "probationer", "Administrator"}) {
    const std::string key = server.AddToken(role);
    for (const auto& r : routes) {
      // The malformed body would answer 500 on the create route, so its 403 here shows that the
      // role check runs before the body is parsed.
      const TRawResponse answer = server.Call(r.method, r.target, key, r.body);
      EXPECT_EQ(answer.Status, 403) << role << " " << r.method << " " << r.target;
      EXPECT_EQ(answer.Body, "{\"error\":\"Unauthorized\"}") << role << " " << r.method;
    }
  }
  // Nothing was created or revoked.
  EXPECT_EQ(ListTokens().Count(), 5u);
  // The count of five is the admin, the target and one key per role from the loop. Neither the
  // escalation body nor the DELETE changed the store.
  EXPECT_TRUE(ListTokens().Contains(target));
  EXPECT_FALSE(admin.empty());
}

TEST(TokenApi, CreateTokenValidatesItsBody) {
  TTokenApiServer server;
  const std::string admin = Bootstrap(server);
  const struct {
    const char* body;
    int status;
    const char* answer;  // exact body, or the start of it for the 500
  } cases[] = {
      {"[1, 2]", 400, "{\"error\":\"Invalid JSON payload, expected an object.\"}"},
      {"\"text\"", 400, "{\"error\":\"Invalid JSON payload, expected an object.\"}"},
      {"{\"role\":\"Administrator\",\"description\":\"x\"}", 400, "{\"error\":\"Invalid role specified.\"}"},
      {"{\"role\":\"guest\",\"description\":\"x\"}", 400, "{\"error\":\"Invalid role specified.\"}"},
      {"{\"role\":5,\"description\":\"x\"}", 400,
       "{\"error\":\"Fields 'role' and 'description' are mandatory.\"}"},
      {"{\"role\":\"worker\"}", 400, "{\"error\":\"Fields 'role' and 'description' are mandatory.\"}"},
      {"{\"role\":\"worker\",\"description\":\"\"}", 400,
       "{\"error\":\"Fields 'role' and 'description' are mandatory.\"}"},
      {"{\"role\":\"worker\",\"description\":\"d\",\"expires\":\"tomorrow\"}", 400,
       "{\"error\":\"Invalid date format for 'expiry_date'.\"}"},
      {"{\"role\":\"worker\",\"description\":\"d\",\"expires\":\"31.02.2030\"}", 400,
       "{\"error\":\"Invalid date format for 'expiry_date'.\"}"},
      {"not JSON at all", 500, "{\"error\":\"Internal server error\", \"message\":\""},
      {"", 500, "{\"error\":\"Internal server error\", \"message\":\""},
      // Not UTF-8: it would make the token file and the token list unreadable.
      {"{\"role\":\"worker\",\"description\":\"\xFF\xFE\xC0\xAF\"}", 500,
       "{\"error\":\"Internal server error\", \"message\":\"Invalid encoding in string."},
  };
  for (const auto& c : cases) {
    const TRawResponse answer = server.Call("POST", "/api/admin/tokens", admin, c.body);
    EXPECT_EQ(answer.Status, c.status) << c.body;
    // For 500 answers only the prefix is compared, because the message after it comes from the
    // parser. rfind at position 0 returns 0 only when the body starts with the expected text.
    if (c.status == 500)
      EXPECT_EQ(answer.Body.rfind(c.answer, 0), 0u) << answer.Body;
    else
      EXPECT_EQ(answer.Body, c.answer) << c.body;
  }
  // Only the bootstrap token exists, so no rejected body created a token.
  EXPECT_EQ(ListTokens().Count(), 1u);
}

TEST(TokenApi, CreateListAndExpire) {
  TTokenApiServer server;
  const platform::TDateTime now = platform::EncodeDateTime({2026, 12, 13, 14, 5, 9, 0});
  // The clock is fixed so that every "created" stamp is the same known text. SetClock({}) at the
  // end puts the real clock back.
  platform::SetClock([now] { return now; });
  const std::string admin = Bootstrap(server);

  // The first row sends no expiry. The 201 answer shows that zero as date text, while the list
  // below shows it as the number 0.
  const struct {
    const char* body;
    const char* expires;  // in the 201 answer
  } cases[] = {
      // Lenient reading: a comment and a trailing comma.
      {"{\"role\":\"worker\",\"description\":\"till 1\", // note\n}", "30.12.1899"},
      {"{\"role\":\"probationer\",\"description\":\"trainee\",\"expires\":\"01.01.2027T08:30:00\"}",
       "01.01.2027 08:30:00"},
      {"{\"role\":\"administrator\",\"description\":\"second\",\"expires\":\"01.06.2027\"}", "01.06.2027"},
  };
  std::vector<std::string> created;
  for (const auto& c : cases) {
    const TRawResponse answer = server.Call("POST", "/api/admin/tokens", admin, c.body);
    ASSERT_EQ(answer.Status, 201) << answer.Body;
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(answer.Body, match,
                         std::regex(std::string(R"re(\{ "status" : "ok", "message" : "Token created )re"
                                                R"re(successfully\.", "token" : "()re") +
                                    kTokenPattern + R"re()", "expires" : ")re" + c.expires + R"re(" \})re")))
        << answer.Body;
    // created keeps the keys in request order, which the list below must follow.
    created.push_back(match[1]);
  }

  const TRawResponse list = server.Call("GET", "/api/admin/tokens", admin);
  ASSERT_EQ(list.Status, 200);
  const std::string stamp = "13.12.2026 14:05:09";
  // The list keeps creation order with the bootstrap token first, and every stamp is the fixed
  // clock's time.
  EXPECT_EQ(
      list.Body,
      "[{ \"token\" : \"" + admin +
          "\", \"role\" : \"administrator\", \"description\" : \"Initial administrator token\", "
          "\"created\" : \"" +
          stamp +
          "\", \"expires\" : 0 }, "
          "{ \"token\" : \"" +
          created[0] + "\", \"role\" : \"worker\", \"description\" : \"till 1\", \"created\" : \"" + stamp +
          "\", \"expires\" : 0 }, "
          "{ \"token\" : \"" +
          created[1] + "\", \"role\" : \"probationer\", \"description\" : \"trainee\", \"created\" : \"" +
          stamp +
          "\", \"expires\" : \"01.01.2027 08:30:00\" }, "
          "{ \"token\" : \"" +
          created[2] + "\", \"role\" : \"administrator\", \"description\" : \"second\", \"created\" : \"" +
          stamp + "\", \"expires\" : \"01.06.2027\" }]");

  // A token that expired a minute ago is created, then refused at its first
  // use and removed from the file.
  const TRawResponse past =
      server.Call("POST", "/api/admin/tokens", admin,
                  "{\"role\":\"worker\",\"description\":\"late\",\"expires\":\"13.12.2026 "
                  "14:04:09\"}");
  ASSERT_EQ(past.Status, 201);
  // The key starts 11 characters after the marker, which is the length of "\"token\" : \"". It is
  // 36 characters long: 32 hex digits plus 4 hyphens.
  const std::string late = past.Body.substr(past.Body.find("\"token\" : \"") + 11, 36);
  // An already expired token is still written to the file when it is created.
  EXPECT_NE(FileText(server.TokenFile()).find(late), std::string::npos);
  const TRawResponse refused = server.Call("GET", "/api/list", late);
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(refused.Body, "{\"error\":\"Token not found\"}");
  // Its first use removed it from the file as well as refusing it.
  EXPECT_EQ(FileText(server.TokenFile()).find(late), std::string::npos);
  // The probationer's token works until its expiry.
  EXPECT_EQ(server.Call("GET", "/api/list", created[1]).Status, 200);
  // Restores the real clock so that later tests are not affected.
  platform::SetClock({});
}

TEST(TokenApi, Revoke) {
  TTokenApiServer server;
  const std::string admin = Bootstrap(server);
  const std::string worker = server.AddToken("worker");
  std::string lower = worker;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The rows run in order. The third row revokes the worker, so the fourth, with the same key,
  // must find nothing.
  const struct {
    std::string token;
    int status;
    const char* body;
  } cases[] = {
      // Matches the route, but tokens are compared exactly.
      {lower, 404, "{\"error\":\"Token not found.\"}"},
      {"ABCDEF", 404, "{\"error\":\"Token not found.\"}"},
      {worker, 200, "{\"status\":\"ok\", \"message\":\"Token revoked.\"}"},
      {worker, 404, "{\"error\":\"Token not found.\"}"},
  };
  for (const auto& c : cases) {
    const TRawResponse answer = server.Call("DELETE", "/api/admin/token/" + c.token, admin);
    EXPECT_EQ(answer.Status, c.status) << c.token;
    EXPECT_EQ(answer.Body, c.body) << c.token;
  }
  // The revoked key is refused by the token check, which uses its own message without the trailing
  // period that the revoke route uses.
  EXPECT_EQ(server.Call("GET", "/api/list", worker).Body, "{\"error\":\"Token not found\"}");
  EXPECT_EQ(FileText(server.TokenFile()).find(worker), std::string::npos);
  // A path outside the pattern's characters is no route at all.
  EXPECT_EQ(server.Call("DELETE", "/api/admin/token/XYZ", admin).Status, 404);
  EXPECT_EQ(server.Call("DELETE", "/api/admin/token/XYZ", admin).Body, "{\"error\":\"Unknown endpoint\"}");

  // An administrator may revoke its own token; its next request is refused.
  EXPECT_EQ(server.Call("DELETE", "/api/admin/token/" + admin, admin).Status, 200);
  // The answer is 401, not 403: the key no longer exists, so the token check refuses it before any
  // role check.
  EXPECT_EQ(server.Call("GET", "/api/admin/tokens", admin).Status, 401);
}

TEST(TokenApi, AnUnreadableTokenFileIsAServerErrorAndTheServerGoesOn) {
  TTokenApiServer server;
  ASSERT_TRUE(platform::ForceDirectories(platform::ExtractFilePath(server.TokenFile())));
  // An entry whose value is a number rather than an object makes the whole file unreadable as a
  // store.
  ASSERT_TRUE(platform::WriteFileAtomic(server.TokenFile(), "{ \"tokens\" : { \"A\" : 1 } }"));
  // Asked twice to show that the first failure neither stops the server nor leaves a broken store
  // loaded in its place.
  for (int i = 0; i < 2; ++i) {
    const TRawResponse answer = server.Call("GET", "/api/list", "A");
    EXPECT_EQ(answer.Status, 500);
    EXPECT_EQ(answer.Body.rfind("{\"error\":\"Internal server error\", \"message\":\"", 0), 0u)
        << answer.Body;
  }
  // The file exists, so there is no bootstrap either.
  EXPECT_EQ(server.Call("GET", "/api/admin/initialise", "").Status, 401);
}

TEST(TokenApi, TokenRoutesAreRegisteredWithTheirDescriptionsAndSchemas) {
  TTokenApiServer server;
  const std::string admin = Bootstrap(server);
  // /api/list describes every registered route, so the token routes must appear there with their
  // descriptions and with the revoke path template.
  const TRawResponse list = server.Call("GET", "/api/list", admin);
  ASSERT_EQ(list.Status, 200);
  for (const char* text :
       {"Initialise the token database (one-time operation)", "List all active API tokens",
        "Create a new API token", "Revoke an existing API token", "/api/admin/token/{token}"})
    EXPECT_NE(list.Body.find(text), std::string::npos) << text;
  // The OpenAPI document must contain the token schemas verbatim, including the required fields of
  // TokenRequest.
  const TRawResponse openApi = server.Call("GET", "/api/openapi.json", admin);
  ASSERT_EQ(openApi.Status, 200);
  for (const char* text :
       {"\"TokenList\" : { \"type\" : \"array\", \"items\" : { \"$ref\" : \"#/components/schemas/TokenInfo\" "
        "} }",
        "\"TokenRequest\" : { \"type\" : \"object\", \"properties\" : { \"role\" : { \"type\" : \"string\" "
        "}, "
        "\"description\" : { \"type\" : \"string\" }, \"expires\" : { \"type\" : \"string\" } }, "
        "\"required\" : [\"role\", \"description\"] }",
        "\"InitResponse\" : { \"type\" : \"object\""})
    EXPECT_NE(openApi.Body.find(text), std::string::npos) << text;
}

}  // namespace
