#pragma once
// The API server thread: owns the embedded HTTP server, the route table, the
// client address allow list and the polling summaries, and dispatches every
// request of a service to its route handler on the connection's own thread.
//
// Life of one object: construct, Init (allow list and RegisterRoutes, which is
// virtual and so cannot run from the base constructor), Start; at the end
// StopServer from another thread, WaitFor, destroy.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/apiallowlist.h"
#include "framework/appcontext.h"
#include "framework/logger.h"
#include "framework/quietlogflusher.h"
#include "platform/datetime.h"
#include "platform/httpserver.h"
#include "platform/json.h"
#include "platform/regex.h"
#include "platform/threads.h"

using TRouteParams = std::vector<std::string>;
// A route handler: the pattern's captured groups, the caller's role, the
// request and the response to fill (as a rule through SendJson).
using TRouteHandler =
    std::function<void(const TRouteParams& Params, const std::string& AUserRole,
                       const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse)>;

struct TRoute {
  std::string Method;  // upper case; compared ignoring case
  std::string Path;    // display path with {Name} placeholders
  // "^...$", one capture group per path parameter; shared by copies of the route.
  std::shared_ptr<const platform::TRegex> Regex;
  TRouteHandler Handler;
  std::string Description;     // English; translated on output
  std::string RequestSchema;   // component schema of the request body, "" for none
  // Set for a body that is a multipart form of RequestSchema's fields rather
  // than JSON: what goes into the form (English; translated on output).
  std::string FormDescription;
  std::string ResponseSchema;  // component schema of the 200 answer, "" for none
  std::string QueryParams;     // "name:type" items joined by ";"
  bool Quiet = false;          // polling route: summarised instead of logged per request
  // Answers of this route beyond the standard ones, for the OpenAPI
  // document: code and English description, in code order.
  std::vector<std::pair<std::string, std::string>> ExtraResponses;
};

struct TQuietLogEntry {
  int32_t Count = 0;                  // requests since the last flush
  platform::TDateTime FirstTime = 0;  // the key's first request since start
  platform::TDateTime LastTime = 0;   // the latest request
};

class TBaseApiThread : public platform::TThread {
 public:
  // Stores the context (not owned; may be null). Init must follow.
  explicit TBaseApiThread(TSharedAppContext* context);
  ~TBaseApiThread() override;

  // Second construction step: builds the allow list from the configured
  // whitelist and fills the route table. Call once, before Start.
  void Init();

  // Ends the thread from another thread: releases a waiting accept with a
  // dummy connection to 127.0.0.1 and terminates. The caller then WaitFor's;
  // the thread stops its server, which waits for the running requests.
  void StopServer();

  // The request callback given to the HTTP server; public so that a request
  // can also be dispatched without a socket.
  void HandleRequest(const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);

  // A captured part of the request path as its handler gets it: matched
  // raw, so that an encoded "/" stays inside a name, then percent-decoded
  // once. A part that decodes to a NUL or to invalid UTF-8 is handed on as
  // "", which names nothing.
  static std::string RouteParamText(const std::string& captured);

  // Sets body, status code and Content-Type "application/json".
  static void SendJson(platform::THttpResponse& AResponse, const std::string& body, int code);

  // Schema builders for AddSchemas overrides.
  static platform::TJsonValue SchemaRef(const std::string& name);
  static platform::TJsonValue StringSchema();
  static platform::TJsonValue IntegerSchema();
  static platform::TJsonValue ArraySchema(const std::string& name);
  // {"type":"object","properties":{...}}, with "required" when names are given.
  static platform::TJsonValue ObjectSchema(
      std::initializer_list<std::pair<const char*, platform::TJsonValue>> properties,
      std::initializer_list<const char*> required = {});
  // The same with every property a string schema.
  static platform::TJsonValue StringObjectSchema(std::initializer_list<const char*> properties,
                                                 std::initializer_list<const char*> required = {});
  static platform::TJsonValue ErrorResponseEntry(const std::string& description);

  // The OpenAPI 3.0.0 document of the route table, in the language the
  // Accept-Language value asks for.
  platform::TJsonValue BuildOpenApiDocument(const std::string& acceptLanguage);

  // Polling summaries (routes flagged Quiet).
  void LogQuietRequest(const std::string& method, const std::string& path);
  void FlushQuietLog();

  // Refused-request lines: true when the line for a refusal from that
  // address (the till's own addresses together as "this computer") is to be
  // written, false when it is only counted (past the minute's bound: 100
  // from one address, kRefusalLinesInAll from all together).
  bool RefusalLogged(const std::string& address);
  // A connection the server refused because a cap was reached, or a request
  // body refused because the bound on bodies being received was: logged like
  // a refused request, so one address cannot flood the log.
  void LogServerRefusal(const platform::THttpRefusal& refusal);
  // Writes the "%d more refused requests from %s" lines once the minute is
  // over (all: at once). The flusher calls it.
  void FlushRefusedLog(bool all = false);

  const std::vector<TRoute>& Routes() const { return Routes_; }
  const TIPEntryList& AllowedIPs() const { return AllowedIPs_; }
  // The port the server listens on; 0 while it does not.
  int ListeningPort() const;

  // Set by the upgrade route after a successful upgrade; ends Execute's wait.
  std::atomic<bool> UpgradeRequested{false};

 protected:
  void Execute() override;

  // Fills the status document; overrides call this one first.
  virtual void BuildStatus(platform::TJsonValue& Target);
  // Adds the component schemas; overrides call this one first.
  virtual void AddSchemas(platform::TJsonValue& Schemas);
  // The token check. The base refuses everything ("unimplemented").
  virtual bool Authorize(const platform::THttpRequest& ARequest, std::string& Role, std::string& Reason);
  // Registers the framework routes; overrides call this one first, then
  // append their own routes.
  virtual void RegisterRoutes();
  // The token check and the allow list (dispatch steps 1 and 2): false when
  // the request is refused, the answer and the log line then done.
  bool AdmitRequest(const platform::THttpRequest& ARequest, std::string& role,
                    platform::THttpResponse& AResponse);
  // The server's header check: runs AdmitRequest before any body byte is
  // read and sets the body limit, larger only for an administrator's upgrade
  // upload.
  bool CheckHeaders(platform::THttpRequest& ARequest, platform::THttpResponse& AResponse, size_t& bodyLimit);

  // Appends a route; only inside RegisterRoutes. Raises when the pattern does
  // not compile.
  void AddRoute(const std::string& method, const std::string& path, const std::string& pattern,
                TRouteHandler handler, const std::string& description, const std::string& requestSchema = "",
                const std::string& responseSchema = "", const std::string& queryParams = "",
                bool quiet = false);
  // Adds an answer to the route added last, described in the OpenAPI
  // document after the standard ones; only inside RegisterRoutes.
  void AddRouteResponse(const std::string& code, const std::string& description);
  // Binds a member handler of a subclass for AddRoute.
  template <typename T>
  TRouteHandler Bind(void (T::*method)(const TRouteParams&, const std::string&, const platform::THttpRequest&,
                                       platform::THttpResponse&)) {
    T* self = static_cast<T*>(this);
    return [self, method](const TRouteParams& p, const std::string& r, const platform::THttpRequest& q,
                          platform::THttpResponse& s) { (self->*method)(p, r, q, s); };
  }

  // Framework route handlers.
  void HandleListEndpoints(const TRouteParams& Params, const std::string& AUserRole,
                           const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleStatus(const TRouteParams& Params, const std::string& AUserRole,
                    const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleOpenApi(const TRouteParams& Params, const std::string& AUserRole,
                     const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleConfig(const TRouteParams& Params, const std::string& AUserRole,
                    const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  // The self-upgrade route's handler (basethreadapi_upgrade.cpp); for
  // administrators only, one upgrade at a time.
  virtual void HandleUpgrade(const TRouteParams& Params, const std::string& AUserRole,
                             const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  // The checks and the staging of an upgrade upload; fills the response and
  // returns true once the upgrade script has been started.
  bool PerformUpgrade(const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  // Called by Execute after its server has stopped following a successful
  // upgrade; the base asks the service host to stop the whole process.
  virtual void UpgradeFinished();
  // The executable an upgrade replaces: the running one. The staged file and
  // the script go beside it.
  virtual std::string UpgradeExePath() const;

  TSharedAppContext* Context() const { return Context_; }

 private:
  static int ConfiguredPort();
  void LogHandlerException(const std::string& className, const std::string& message, const void* raiseAddress,
                           const std::vector<std::string>& frames, const platform::THttpRequest& request,
                           const std::string& routePath);

  TIPEntryList AllowedIPs_;  // written by Init only
  // Polling summaries by "METHOD path", in first-request order.
  std::vector<std::pair<std::string, TQuietLogEntry>> QuietLog;
  platform::TCriticalSection QuietLogLock;            // guards QuietLog
  platform::TCriticalSection RoutesLock;              // held while a request searches Routes_
  // Refusal lines of every kind together, so that a flood from many
  // addresses writes a bounded log too.
  static constexpr int32_t kRefusalLinesInAll = 40;
  TRefusalLog RefusedLog{"%d more refused requests from %s", kRefusalLinesInAll};
  std::unique_ptr<platform::THttpServer> Server;      // created and freed by Execute
  std::unique_ptr<TQuietLogFlusher> QuietLogFlusher;  // created and freed by Execute
  TSharedAppContext* Context_;                        // not owned
  std::vector<TRoute> Routes_;                        // registration order; written by Init only
  bool Initialised = false;
  std::atomic<int> ListenPort_{0};
};
