/*
 * Serves the replication service's HTTP API. RegisterRoutes adds the base routes, then the token
 * routes, then the replication routes, each bound to a handler. Handlers that take an id parse it
 * with ReadRouteID first, then ask the database worker for a JSON body and send it. BuildStatus
 * edits the base's status document in place. The destructor stops the server thread before the
 * object goes, since handlers run on this object.
 */
#include "replication/threadapi.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "platform/format.h"
#include "platform/json.h"

namespace tervik {

using platform::THttpRequest;
using platform::THttpResponse;
using platform::TJsonValue;

THttpServerThread::THttpServerThread(TDBWorkerThread* DBWorker, TSharedAppContext* Context)
    : TTokenApiThread(Context), DBWorker(DBWorker) {}

THttpServerThread::~THttpServerThread() {
  // The handlers use this object: the server must be down before it goes.
  Terminate();
  // WaitFor after Terminate keeps any handler from running once the members are destroyed.
  WaitFor();
}

void THttpServerThread::RegisterRoutes() {
  // The base routes come first, then the token routes with their summary, then this service's
  // routes.
  TTokenApiThread::RegisterRoutes();
  RegisterTokenRoutes("Initialise the token database (one-time operation)");
  // Each route gives a method, the documented path, the regular expression that matches it, the
  // bound handler and a summary.
  AddRoute("GET", "/api/repl/check/{id}", "^/api/repl/check/(\\d+)$",
           Bind(&THttpServerThread::HandleCheckHistory), "Check a commodity sales history differences");
  AddRoute("GET", "/api/repl/check_all", "^/api/repl/check_all$", Bind(&THttpServerThread::HandleCheckAll),
           "Checking all commodities history differences");
  AddRoute("GET", "/api/repl/status", "^/api/repl/status$", Bind(&THttpServerThread::HandleReplStatus),
           "Get status of the replication");
  AddRoute("POST", "/api/repl/initialize", "^/api/repl/initialize$",
           Bind(&THttpServerThread::HandleInitialize), "Initialize a REPL session", "", "OkResponse");
  AddRoute("GET", "/api/repl/receivers", "^/api/repl/receivers$", Bind(&THttpServerThread::HandleReceivers),
           "List REPL receivers");
  AddRoute("GET", "/api/repl/receiver/{id}", "^/api/repl/receiver/(\\d+)$",
           Bind(&THttpServerThread::HandleReceiver), "Get REPL receiver details by integer ID");
}

void THttpServerThread::AddSchemas(TJsonValue& Schemas) {
  TTokenApiThread::AddSchemas(Schemas);
  AddTokenSchemas(Schemas);
}

void THttpServerThread::BuildStatus(TJsonValue& Target) {
  TTokenApiThread::BuildStatus(Target);
  TJsonValue* workers = Target.Find("workers");
  // Without a "workers" array, the base's document is sent unchanged.
  if (!workers || !workers->IsArray()) return;
  for (size_t i = 0; i < workers->Count(); ++i) {
    TJsonValue& worker = workers->Item(i);
    // Entries that are not objects are left as they are.
    if (!worker.IsObject()) continue;
    worker.RemovePair("device");
    worker.RemovePair("deviceType");
    worker.RemovePair("deviceSubtype");
  }
}

bool THttpServerThread::ReadRouteID(const TRouteParams& Params, THttpResponse& AResponse, int32_t& id) {
  if (Params.empty()) {
    // An empty parameter list answers 400 without touching id.
    SendJson(AResponse, "{\"error\":\"Missing ID parameter\"}", 400);
    return false;
  }
  // An optional sign, then decimal digits only; the value must fit 32 bits.
  // from_chars takes a leading "-" itself, but not a "+".
  const std::string& text = Params[0];
  std::string_view number = text;
  // Examples: "+42" gives 42; "-7" gives -7; "+-5" is rejected by the sign check; "2147483648"
  // fails with an out-of-range error; "12a" leaves ptr short of end; "" and "+" leave number
  // empty. Each rejection answers 400.
  const bool plus = !number.empty() && number[0] == '+';
  if (plus) number.remove_prefix(1);
  int32_t value = 0;
  const char* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, value);
  if (number.empty() || (plus && number[0] == '-') || ec != std::errc() || ptr != end) {
    SendJson(AResponse, "{\"error\":\"Invalid ID parameter\"}", 400);
    return false;
  }
  id = value;
  return true;
}

void THttpServerThread::HandleCheckHistory(const TRouteParams& Params, const std::string&,
                                           const THttpRequest&, THttpResponse& AResponse) {
  int32_t id = 0;
  if (!ReadRouteID(Params, AResponse, id)) return;
  try {
    // CheckCommodityHistory returns the JSON text. Only the busy exception is turned into 503
    // here; any other exception propagates out of the handler.
    SendJson(AResponse, CheckCommodityHistory(*DBWorker, id), 200);
  } catch (const EHistoryChecksBusy&) {
    SendJson(AResponse, "{\"error\":\"Too many history checks at once, try again later\"}", 503);
  }
}

void THttpServerThread::HandleCheckAll(const TRouteParams&, const std::string&, const THttpRequest&,
                                       THttpResponse& AResponse) {
  SendJson(AResponse, "{\"status\":\"to be implemented\"}", 200);
}

void THttpServerThread::HandleReplStatus(const TRouteParams&, const std::string&, const THttpRequest&,
                                         THttpResponse& AResponse) {
  // Without an application context, the start-up time is passed as 0.
  SendJson(AResponse, GetReplicationStatus(*DBWorker, Context() ? Context()->StartupTime() : 0), 200);
}

void THttpServerThread::HandleInitialize(const TRouteParams&, const std::string& AUserRole,
                                         const THttpRequest&, THttpResponse& AResponse) {
  // It installs triggers in the sender's schema: administrators only.
  if (AUserRole != "administrator") {
    // The comparison is exact, so any other role string, including an empty one, gets 403.
    SendJson(AResponse, "{\"error\":\"Forbidden\"}", 403);
    return;
  }
  // 500 stands unless InitializeReplication sets another status alongside its body.
  int code = 500;
  const std::string body = InitializeReplication(*DBWorker, code);
  SendJson(AResponse, body, code);
}

void THttpServerThread::HandleReceivers(const TRouteParams&, const std::string&, const THttpRequest&,
                                        THttpResponse& AResponse) {
  SendJson(AResponse, GetReceiversJson(*DBWorker), 200);
}

void THttpServerThread::HandleReceiver(const TRouteParams& Params, const std::string&, const THttpRequest&,
                                       THttpResponse& AResponse) {
  int32_t id = 0;
  if (!ReadRouteID(Params, AResponse, id)) return;
  // The parsed id is written back as a decimal number in the answer.
  SendJson(AResponse, platform::Format("{\"id\":%d,\"receiver\":null}", {id}), 200);
}

}  // namespace tervik
