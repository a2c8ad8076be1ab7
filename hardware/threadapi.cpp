/*
 * Sets up the hardware service's HTTP API. The device routes are registered on top of the
 * framework's routes and the token routes, the schemas those routes name are added, and the status
 * document is extended with live fiscal details. Each device route resolves its name through the
 * context's registry, and redirect entries are answered with their target's URL and name instead
 * of being served here. The events route reports the configured event socket address.
 */
#include "hardware/threadapi.h"

#include "hardware/deviceworkers.h"
#include "hardware/molvanconfig.h"
#include "platform/format.h"
#include "platform/json.h"

namespace molvan {

using platform::THttpRequest;
using platform::THttpResponse;
using platform::TJsonValue;

THttpServerThread::THttpServerThread(TMolvanAppContext* Context) : TTokenApiThread(Context) {}

THttpServerThread::~THttpServerThread() {
  // The handlers use this object: the server must be down before it goes.
  Terminate();
  WaitFor();
}

TMolvanAppContext* THttpServerThread::MolvanContext() const {
  // The downcast holds because the only constructor passes a TMolvanAppContext to the base;
  // Context() may still be null, which BuildStatus checks.
  return static_cast<TMolvanAppContext*>(Context());
}

void THttpServerThread::RegisterRoutes() {
  // The framework's routes are registered before any device route, so they are tried first.
  TTokenApiThread::RegisterRoutes();
  RegisterTokenRoutes("Initialise the application database (one-time operation)");
  // The ([^/]+) capture is the device name and arrives as Params[0]; a name containing '/' matches
  // no route.
  AddRoute("GET", "/api/scaner/{DeviceName}/status", "^/api/scaner/([^/]+)/status$",
           Bind(&THttpServerThread::HandleScannerStatus), "Get the status of a scaner");
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/ServerState", "^/api/prro/([^/]+)/cmd/ServerState$",
           Bind(&THttpServerThread::HandlePrroServerState), "Get UTO Server State");
  // The \\d+ captures accept only ASCII digits, so the handlers parse them without sign or spaces,
  // and a non-numeric segment matches no route at all.
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/LastShiftTotals/{fn}", "^/api/prro/([^/]+)/cmd/LastShiftTotals/(\\d+)$",
           Bind(&THttpServerThread::HandlePrroLastShiftTotals), "Get Last Shift Totals");
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/TransactionsRegistrarState/{fn}",
           "^/api/prro/([^/]+)/cmd/TransactionsRegistrarState/(\\d+)$", Bind(&THttpServerThread::HandlePrroRegistrarState),
           "Get Transactions Registrar State");
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/Check/{fn}/{docid}", "^/api/prro/([^/]+)/cmd/Check/(\\d+)/(\\d+)$",
           Bind(&THttpServerThread::HandlePrroCheck), "Get a specific fiscal check");
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/Documents/{fn}/{docid}",
           "^/api/prro/([^/]+)/cmd/Documents/(\\d+)/(\\d+)$", Bind(&THttpServerThread::HandlePrroDocuments),
           "Get list of documents in a shift");
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/ZRep/{fn}/{docid}", "^/api/prro/([^/]+)/cmd/ZRep/(\\d+)/(\\d+)$",
           Bind(&THttpServerThread::HandlePrroZRep), "Get a specific Z-Report");
  AddRoute("POST", "/api/prro/{DeviceName}/doc", "^/api/prro/([^/]+)/doc$", Bind(&THttpServerThread::HandlePrroDocument),
           "Send a signed document to a PRRO device", "PrroDocument");
  AddRoute("POST", "/api/printer/{DeviceName}/print", "^/api/printer/([^/]+)/print$",
           Bind(&THttpServerThread::HandlePrint), "Send a print job to a specified printer device", "PrintJob",
           "OkResponse");
  // Placed directly after the print route, whose handler answers 503 for a full queue or for a
  // printer that is not running.
  AddRouteResponse("503", "Service unavailable - the printer queue is full or the printer is not available");
  AddRoute("GET", "/api/scales/{DeviceName}/weight", "^/api/scales/([^/]+)/weight$",
           Bind(&THttpServerThread::HandleWeight), "Get current weight from a scale device", "", "WeightResponse");
  AddRoute("GET", "/api/device/{DeviceName}/redirect", "^/api/device/([^/]+)/redirect$",
           Bind(&THttpServerThread::HandleDeviceRedirect), "Get redirect URL and name for a redirect device", "",
           "RedirectResponse");
  AddRoute("GET", "/api/events", "^/api/events$", Bind(&THttpServerThread::HandleEvents),
           "Get event socket connection address", "", "EventsAddress");
}

void THttpServerThread::AddSchemas(TJsonValue& Schemas) {
  // The base and token schemas come first; the named schemas set after them are the ones the route
  // registrations refer to, such as "PrintJob".
  TTokenApiThread::AddSchemas(Schemas);
  AddTokenSchemas(Schemas);
  Schemas.SetPair("PrroDocument", StringObjectSchema({"xmlcontent"}, {"xmlcontent"}));
  Schemas.SetPair("PrintJob", StringObjectSchema({"content"}, {"content"}));
  Schemas.SetPair("WeightResponse", StringObjectSchema({"status", "weight", "message"}));
  Schemas.SetPair("RedirectResponse", StringObjectSchema({"redirect_url", "redirect_name"}));
  Schemas.SetPair("EventsAddress", ObjectSchema({{"host", StringSchema()}, {"port", IntegerSchema()}}));
}

void THttpServerThread::BuildStatus(TJsonValue& Target) {
  TTokenApiThread::BuildStatus(Target);
  // With a null context, the framework's stored details are left as they are.
  if (MolvanContext()) MolvanContext()->AddLiveDetails(Target);
}

bool THttpServerThread::TryRedirect(TDeviceWorkerThread* Device, const THttpRequest&, THttpResponse& AResponse) {
  // A null Device also fails the dynamic_cast, so callers may pass a lookup result without
  // checking it.
  auto* redirect = dynamic_cast<TRedirectDeviceThread*>(Device);
  if (!redirect) return false;
  // Built as text with JsonQuote. The extra "redirect":true marks this answer as a redirect on
  // whichever device route produced it.
  SendJson(AResponse,
           "{\"redirect\":true,\"redirect_url\":" + platform::JsonQuote(redirect->RedirectUrl) +
               ",\"redirect_name\":" + platform::JsonQuote(redirect->RedirectName) + "}",
           200);
  return true;
}

void THttpServerThread::HandleDeviceRedirect(const TRouteParams& Params, const std::string&, const THttpRequest&,
                                             THttpResponse& AResponse) {
  // This route does not use FindWorker, so a redirect entry is answered here with 200 and only its
  // two fields, without "redirect":true.
  TDeviceWorkerThread* device = MolvanContext()->FindDevice(Params[0]);
  if (!device) return SendJson(AResponse, "{\"error\":\"Device not found\"}", 404);
  auto* redirect = dynamic_cast<TRedirectDeviceThread*>(device);
  if (!redirect) return SendJson(AResponse, "{\"error\":\"Device is not a redirect\"}", 400);
  TJsonValue body = TJsonValue::Object();
  body.AddPair("redirect_url", TJsonValue::String(redirect->RedirectUrl));
  body.AddPair("redirect_name", TJsonValue::String(redirect->RedirectName));
  SendJson(AResponse, body.ToString(), 200);
}

void THttpServerThread::HandleEvents(const TRouteParams&, const std::string&, const THttpRequest&,
                                     THttpResponse& AResponse) {
  // The configured address, not the running server: a client is told where
  // to connect even while the port cannot be opened.
  const TMolvanConfig& config = Config();
  // Answers 404 when the socket is switched off in the configuration; the port is sent as a JSON
  // number and the host as a quoted string.
  if (!config.EventSocket) return SendJson(AResponse, "{\"error\":\"Event socket not enabled\"}", 404);
  SendJson(AResponse,
           "{\"host\":" + platform::JsonQuote(config.EventSocketHost) +
               ",\"port\":" + std::to_string(config.EventSocketPort) + "}",
           200);
}

}  // namespace molvan
