/*
 * Provides the test side of the API server: a configuration whose JSON view carries credential
 * fields, an API thread subclass with a fixed-key token check and extra test routes, and a fixture
 * that runs that thread. UseTestConfig installs a configuration with a free port and a whitelist.
 * TRunningApi then builds the thread, runs Init and Start in that order, and takes the port it
 * reports once listening; Stop or the destructor shut it down. The slow and gather routes share
 * state with the test through Release, Entered and the gather counters, so a test can hold
 * requests inside the server and count them.
 */
#include "framework/testutil_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/listening.h"
#include "platform/json.h"

using platform::THttpRequest;
using platform::THttpResponse;
using platform::TJsonValue;

// Starts from the base view and adds a database object with credential-named fields plus a
// receivers array holding one remote entry, so credential keys appear both directly in an object
// and inside an array element.
platform::TJsonValue TTestConfig::ToJson() const {
  TJsonValue result = TBaseConfig::ToJson();
  TJsonValue database = TJsonValue::Object();
  database.AddPair("user", TJsonValue::String("SYSDBA"));
  database.AddPair("password", TJsonValue::String("masterkey"));
  database.AddPair("passwords", TJsonValue::String("not a secret"));
  TJsonValue remote = TJsonValue::Object();
  remote.AddPair("sysdba_password", TJsonValue::String("s3cret"));
  remote.AddPair("port", TJsonValue::Integer(3050));
  TJsonValue receivers = TJsonValue::Array();
  receivers.Add(std::move(remote));
  database.AddPair("receivers", std::move(receivers));
  result.AddPair("database", std::move(database));
  return result;
}

TTestApiThread::~TTestApiThread() {
  // Handlers use the members of this class: release them and end the thread
  // before the members go.
  Release.SetEvent();
  Terminate();
  WaitFor();
}

// Order matters: "test-broken" throws before the empty check, so a request can make the check
// itself fail. An empty key fails with a fixed reason and any other unknown key fails with a
// reason quoting it. Only "test-admin" (administrator) and "test-worker" (worker) succeed.
bool TTestApiThread::Authorize(const THttpRequest& ARequest, std::string& Role, std::string& Reason) {
  const std::string key = ARequest.Header("X-API-KEY");
  if (key == "test-broken") throw ETestFailure("Cannot read the token file");
  if (key.empty()) {
    Reason = "API token required";
    return false;
  }
  if (key == "test-admin" || key == "test-worker") {
    Role = key == "test-admin" ? "administrator" : "worker";
    return true;
  }
  Reason = "Token \"" + key + "\" not found";
  return false;
}

void TTestApiThread::HandleRaise(const TRouteParams&, const std::string&, const THttpRequest&,
                                 THttpResponse&) {
  // The message holds a quotation mark and a line feed, characters that any JSON error body built
  // from it must escape.
  throw ETestFailure("Broken \"thing\"\nsecond line");
}

void TTestApiThread::RegisterRoutes() {
  TBaseApiThread::RegisterRoutes();
  // With ExtraRoutes false only the base class's routes are registered.
  if (!ExtraRoutes) return;
  AddRoute("GET", "/api/test/raise", "^/api/test/raise$", Bind(&TTestApiThread::HandleRaise), "Raises");
  AddRoute(
      "GET", "/api/test/raise-std", "^/api/test/raise-std$",
      [](const TRouteParams&, const std::string&, const THttpRequest&, THttpResponse&) {
        throw std::runtime_error("plain failure");
      },
      "Raises a standard exception");
  // The template names two parts, but the regex takes digits only for the id and makes the second
  // part optional: "/api/test/item/7/x" and "/api/test/item/7" both match, "/api/test/item/a" does
  // not. The handler echoes every param it receives, in order, plus the caller's role.
  AddRoute(
      "GET", "/api/test/item/{id}/{part}", "^/api/test/item/(\\d+)(?:/([^/]+))?$",
      [](const TRouteParams& params, const std::string& role, const THttpRequest&, THttpResponse& response) {
        TJsonValue body = TJsonValue::Object();
        TJsonValue list = TJsonValue::Array();
        for (const auto& p : params) list.Add(TJsonValue::String(p));
        body.AddPair("params", std::move(list));
        body.AddPair("role", TJsonValue::String(role));
        SendJson(response, body.ToString(), 200);
      },
      "Echoes its parameters");
  // One loop registers two identical handlers whose anchored regexes are built from the path, so
  // "/api/test/poll" cannot also match "/api/test/poll2"; both pass the extra trailing true
  // argument.
  for (const char* path : {"/api/test/poll", "/api/test/poll2"})
    AddRoute(
        "GET", path, std::string("^") + path + "$",
        [](const TRouteParams&, const std::string&, const THttpRequest&, THttpResponse& response) {
          SendJson(response, "{}", 200);
        },
        "Polled", "", "", "", true);
  AddRoute(
      "GET", "/api/test/slow", "^/api/test/slow$",
      [this](const TRouteParams&, const std::string&, const THttpRequest&, THttpResponse& response) {
        // Entered is raised before the wait, so a test can count the held requests; each one stays
        // blocked until Release is set, which the destructor also does.
        ++Entered;
        Release.WaitFor();
        SendJson(response, "{\"status\":\"ok\", \"message\":\"released\"}", 200);
      },
      "Waits for the test");
  AddRoute(
      "GET", "/api/test/gather", "^/api/test/gather$",
      [this](const TRouteParams&, const std::string&, const THttpRequest&, THttpResponse& response) {
        // Each caller counts itself in under GatherLock and wakes the others, then waits up to 20
        // seconds for GatherInside to reach GatherTarget. With the default 50, the reply is true
        // only if 50 requests were inside at once before the time ran out. GatherInside is not
        // lowered when a caller leaves, so once the target is reached every later call on the same
        // object answers true at once.
        std::unique_lock<std::mutex> lock(GatherLock);
        ++GatherInside;
        GatherWake.notify_all();
        const bool together = GatherWake.wait_for(lock, std::chrono::seconds(20),
                                                  [this] { return GatherInside >= GatherTarget; });
        SendJson(response, together ? "{\"together\":true}" : "{\"together\":false}", 200);
      },
      "Waits until all callers are inside");
  AddRoute(
      "POST", "/api/test/echo", "^/api/test/echo$",
      [](const TRouteParams&, const std::string&, const THttpRequest& request, THttpResponse& response) {
        // The reply carries only the byte count of the request body: a 5-byte body gives
        // {"size":5}.
        SendJson(response, "{\"size\":" + std::to_string(request.Body.size()) + "}", 200);
      },
      "Echoes the body size", "OkResponse", "", "verbose:boolean;;:x;limit");
}

// The reference is taken before the move because config no longer points at the object afterwards.
// The returned reference refers to the object the installed configuration now holds.
TTestConfig& UseTestConfig(const std::string& whitelist) {
  auto config = TBaseConfig::Create<TTestConfig>("apitest.yaml");
  TTestConfig& result = *config;
  result.Port = FindFreePort();
  result.Whitelist = whitelist;
  SetConfigInstance(std::move(config));
  return result;
}

// The thread is owned here, so the server lives exactly as long as the fixture or until Stop.
// port_ is whatever WaitUntilListening reports once the thread accepts connections.
TRunningApi::TRunningApi(TSharedAppContext* context, bool extraRoutes)
    : api_(std::make_unique<TTestApiThread>(context, extraRoutes)) {
  api_->Init();
  api_->Start();
  port_ = WaitUntilListening(*api_);
}

TRunningApi::~TRunningApi() {
  Stop();
}

void TRunningApi::Stop() {
  // Returns early when there is no thread or it has already finished, so an explicit Stop followed
  // by the destructor shuts down only once.
  if (!api_ || api_->Finished()) return;
  api_->StopServer();
  api_->WaitFor();
}

TRawResponse Get(int port, const std::string& target, const std::string& key, const std::string& sourceIp,
                 const std::string& extraHeaders) {
  // The key and extraHeaders go into the request text; sourceIp is handed to the raw exchange with
  // the connection.
  return RawExchange(port, RequestText("GET", target, key, extraHeaders), sourceIp);
}
