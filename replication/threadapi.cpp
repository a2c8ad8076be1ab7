#include "replication/threadapi.h"

#include <cerrno>
#include <cstdlib>

#include "platform/format.h"
#include "platform/json.h"

using platform::THttpRequest;
using platform::THttpResponse;
using platform::TJsonValue;

THttpServerThread::THttpServerThread(TDBWorkerThread* DBWorker, TSharedAppContext* Context)
    : TTokenApiThread(Context), DBWorker(DBWorker) {}

THttpServerThread::~THttpServerThread() {
  // The handlers use this object: the server must be down before it goes.
  Terminate();
  WaitFor();
}

void THttpServerThread::RegisterRoutes() {
  TTokenApiThread::RegisterRoutes();
  RegisterTokenRoutes("Initialise the token database (one-time operation)");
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
  if (!workers || !workers->IsArray()) return;
  for (size_t i = 0; i < workers->Count(); ++i) {
    TJsonValue& worker = workers->Item(i);
    if (!worker.IsObject()) continue;
    worker.RemovePair("device");
    worker.RemovePair("deviceType");
    worker.RemovePair("deviceSubtype");
  }
}

bool THttpServerThread::ReadRouteID(const TRouteParams& Params, THttpResponse& AResponse, int32_t& id) {
  if (Params.empty()) {
    SendJson(AResponse, "{\"error\":\"Missing ID parameter\"}", 400);
    return false;
  }
  const std::string& text = Params[0];
  char* end = nullptr;
  errno = 0;
  const long long value = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  const bool digitsOnly = !text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos &&
                          text.find_first_of("+-", 1) == std::string::npos;
  if (!digitsOnly || errno == ERANGE || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    SendJson(AResponse, "{\"error\":\"Invalid ID parameter\"}", 400);
    return false;
  }
  id = static_cast<int32_t>(value);
  return true;
}

void THttpServerThread::HandleCheckHistory(const TRouteParams& Params, const std::string&,
                                           const THttpRequest&, THttpResponse& AResponse) {
  int32_t id = 0;
  if (!ReadRouteID(Params, AResponse, id)) return;
  SendJson(AResponse, CheckCommodityHistory(*DBWorker, id), 200);
}

void THttpServerThread::HandleCheckAll(const TRouteParams&, const std::string&, const THttpRequest&,
                                       THttpResponse& AResponse) {
  SendJson(AResponse, "{\"status\":\"to be implemented\"}", 200);
}

void THttpServerThread::HandleReplStatus(const TRouteParams&, const std::string&, const THttpRequest&,
                                         THttpResponse& AResponse) {
  SendJson(AResponse, GetReplicationStatus(*DBWorker, Context() ? Context()->StartupTime() : 0), 200);
}

void THttpServerThread::HandleInitialize(const TRouteParams&, const std::string& AUserRole,
                                         const THttpRequest&, THttpResponse& AResponse) {
  // It installs triggers in the sender's schema: administrators only.
  if (AUserRole != "administrator") {
    SendJson(AResponse, "{\"error\":\"Forbidden\"}", 403);
    return;
  }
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
  SendJson(AResponse, platform::Format("{\"id\":%d,\"receiver\":null}", {id}), 200);
}
