// The fiscal registrar's routes: six commands and the posting of a document.

#include <charconv>
#include <string>

#include "hardware/deviceprro.h"
#include "hardware/threadapi.h"
#include "platform/base64.h"
#include "platform/json.h"

namespace molvan {

using platform::THttpRequest;
using platform::THttpResponse;

namespace {

// JSON bodies shared by every registrar route: the first for an unknown name (404), the second for
// a device of another kind (400).
constexpr const char* kPrroNotFound = "{\"error\":\"PRRO device not found\"}";
constexpr const char* kNotPrro = "{\"error\":\"Device is not a PRRO worker\"}";
// Compared exactly with the role the route receives; any other role, including an empty one, gets
// no restriction here.
constexpr const char* kProbationer = "probationer";

// A captured number (digits only, by the pattern); digits that do not fit
// 64 bits read as 0.
int64_t CapturedNumber(const TRouteParams& Params, size_t index) {
  // A missing capture gives 0, the same value ServerState passes for its unused numbers.
  if (index >= Params.size()) return 0;
  const std::string& text = Params[index];
  int64_t value = 0;
  // from_chars must consume the whole text. For example, "42" gives 42, while
  // "12345678901234567890" overflows, sets ec to result_out_of_range and gives 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

void THttpServerThread::RunPrroCommand(const std::string& DeviceName, const std::string& Command, int64_t First,
                                       int64_t Second, const std::string&, const THttpRequest& ARequest,
                                       THttpResponse& AResponse) {
  // Through FindWorker, a redirect, 404 or 400 answer is sent before any command is posted.
  auto* registrar = FindWorker<TPrroWorkerThread>(DeviceName, ARequest, kPrroNotFound, kNotPrro, AResponse);
  if (!registrar) return;
  TPrroResponse response;
  // PostCommand fills in the HTTP status and the JSON body, which are sent back unchanged; the
  // role is not used by these commands.
  registrar->PostCommand(response, Command, First, Second);
  SendJson(AResponse, response.Body, response.StatusCode);
}

void THttpServerThread::HandlePrroServerState(const TRouteParams& Params, const std::string& AUserRole,
                                              const THttpRequest& ARequest, THttpResponse& AResponse) {
  // ServerState takes no numbers, so both are passed as 0.
  RunPrroCommand(Params[0], "ServerState", 0, 0, AUserRole, ARequest, AResponse);
}

void THttpServerThread::HandlePrroLastShiftTotals(const TRouteParams& Params, const std::string& AUserRole,
                                                  const THttpRequest& ARequest, THttpResponse& AResponse) {
  // The single numeric capture goes first, and the second number stays 0.
  RunPrroCommand(Params[0], "LastShiftTotals", CapturedNumber(Params, 1), 0, AUserRole, ARequest, AResponse);
}

void THttpServerThread::HandlePrroRegistrarState(const TRouteParams& Params, const std::string& AUserRole,
                                                 const THttpRequest& ARequest, THttpResponse& AResponse) {
  RunPrroCommand(Params[0], "TransactionsRegistrarState", CapturedNumber(Params, 1), 0, AUserRole, ARequest,
                 AResponse);
}

void THttpServerThread::HandlePrroCheck(const TRouteParams& Params, const std::string& AUserRole,
                                        const THttpRequest& ARequest, THttpResponse& AResponse) {
  // Both captures are passed in route order: the {fn} segment first, then {docid}.
  RunPrroCommand(Params[0], "Check", CapturedNumber(Params, 1), CapturedNumber(Params, 2), AUserRole, ARequest,
                 AResponse);
}

void THttpServerThread::HandlePrroDocuments(const TRouteParams& Params, const std::string& AUserRole,
                                            const THttpRequest& ARequest, THttpResponse& AResponse) {
  RunPrroCommand(Params[0], "Documents", CapturedNumber(Params, 1), CapturedNumber(Params, 2), AUserRole, ARequest,
                 AResponse);
}

void THttpServerThread::HandlePrroZRep(const TRouteParams& Params, const std::string& AUserRole,
                                       const THttpRequest& ARequest, THttpResponse& AResponse) {
  // Before any lookup: a probationer learns nothing about the device.
  if (AUserRole == kProbationer) return SendJson(AResponse, "{\"error\":\"Unauthorized\"}", 403);
  RunPrroCommand(Params[0], "ZRep", CapturedNumber(Params, 1), CapturedNumber(Params, 2), AUserRole, ARequest,
                 AResponse);
}

void THttpServerThread::HandlePrroDocument(const TRouteParams& Params, const std::string& AUserRole,
                                           const THttpRequest& ARequest, THttpResponse& AResponse) {
  const std::string& name = Params[0];
  // The lookup comes before the body is read, so an unknown device gets 404 even when the body is
  // malformed.
  auto* registrar = FindWorker<TPrroWorkerThread>(name, ARequest, kPrroNotFound, kNotPrro, AResponse);
  if (!registrar) return;
  // A body that does not parse leaves the handler: the dispatcher answers 500.
  const platform::TJsonValue body = platform::ParseJson(ARequest.Body);
  // A body that parses as a JSON array or string is refused here with 400.
  if (!body.IsObject())
    return SendJson(AResponse, "{\"error\":\"Invalid JSON payload, expected an object.\"}", 400);
  const platform::TJsonValue* content = body.Find("xmlcontent");
  // Must be a non-empty string; it is passed on as received, still base64-encoded.
  if (!content || !content->IsString() || content->AsString().empty())
    return SendJson(AResponse, "{\"error\":\"Missing 'xmlcontent' field in JSON payload.\"}", 400);
  const std::string xmlContent = content->AsString();
  // A probationer may not post a document whose decoded text contains that exact DOCTYPE element;
  // the match is a plain substring search in the leniently decoded text.
  if (AUserRole == kProbationer &&
      platform::Base64DecodeLenient(xmlContent).find("<DOCTYPE>100</DOCTYPE>") != std::string::npos)
    return SendJson(AResponse, "{\"error\":\"Unauthorized to post this type of document\"}", 403);
  TPrroResponse response;
  // The registrar's answer is passed back with its own status code and body.
  registrar->PostDocument(response, xmlContent);
  SendJson(AResponse, response.Body, response.StatusCode);
}

}  // namespace molvan
