// The device routes of printers, scanners and scales.

#include <exception>
#include <string>

#include "framework/logger.h"
#include "hardware/deviceprinter.h"
#include "hardware/devicescales.h"
#include "hardware/devicescanner.h"
#include "hardware/threadapi.h"
#include "platform/base64.h"
#include "platform/exceptions.h"
#include "platform/json.h"

namespace molvan {

using platform::THttpRequest;
using platform::THttpResponse;
using platform::TJsonValue;

void THttpServerThread::HandleScannerStatus(const TRouteParams& Params, const std::string&,
                                            const THttpRequest& ARequest, THttpResponse& AResponse) {
  // When FindWorker returns null it has already answered (redirect, 404 or 400), so the handler
  // only returns.
  auto* scanner = FindWorker<TScannerThread>(Params[0], ARequest, "{\"error\":\"Scanner device not found\"}",
                                             "{\"error\":\"Device is not a scanner\"}", AResponse);
  if (!scanner) return;
  // Answers 200 with the scanner worker's own GetStatusJson document.
  SendJson(AResponse, scanner->GetStatusJson().ToString(), 200);
}

void THttpServerThread::HandlePrint(const TRouteParams& Params, const std::string&, const THttpRequest& ARequest,
                                    THttpResponse& AResponse) {
  const std::string& name = Params[0];
  auto* printer = FindWorker<TQueuedPrinterThread>(name, ARequest, "{\"error\":\"Printer device not found\"}",
                                                   "{\"error\":\"Device is not a printer\"}", AResponse);
  if (!printer) return;
  // Parsing stays inside the try, so a malformed body gets 400 with the parser's message and any
  // other exception gets 500 with a WARN log, instead of the exception leaving the handler.
  std::string content;
  try {
    const TJsonValue body = platform::ParseJson(ARequest.Body);
    if (!body.IsObject())
      return SendJson(AResponse, "{\"error\":\"Invalid JSON payload, expected an object.\"}", 400);
    const TJsonValue* value = body.Find("content");
    // An empty string counts as missing, and so does a "content" that is not a string, such as a
    // number.
    if (!value || !value->IsString() || value->AsString().empty())
      return SendJson(AResponse, "{\"error\":\"Missing 'content' field in JSON payload.\"}", 400);
    content = value->AsString();
  } catch (const platform::EJsonError& e) {
    return SendJson(AResponse,
                    "{\"error\":\"Invalid JSON\", \"message\":\"" + platform::JsonEscape(e.Message()) + "\"}", 400);
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llWarn, "Error while handling request: %s %s", {platform::ExceptionClassName(e), e.what()});
    return SendJson(AResponse, "{\"error\":\"Internal error\"}", 500);
  }
  // The printer's own thread reads the job document later.
  size_t waiting = 0;
  // The content is decoded leniently from base64 before it is queued; Enqueue fills waiting, which
  // is read only for the queue-full log line.
  switch (printer->Enqueue(platform::Base64DecodeLenient(content), &waiting)) {
    case TEnqueueResult::erQueued:
      return SendJson(AResponse, "{\"status\":\"ok\", \"message\":\"Job queued\"}", 200);
    case TEnqueueResult::erQueueFull:
      // The WARN line is written only when RefusalLogged returns true for the client's address;
      // the 503 is sent either way.
      if (RefusalLogged(ARequest.RemoteIP))
        AppLogger->LogFmt(llWarn, "Print job for %s refused: the queue is full (%d jobs waiting)", {name, waiting});
      return SendJson(AResponse, "{\"error\":\"Printer queue is full\"}", 503);
    // A printer that is not running gets 503, with its StatusMessage from the shared status table
    // escaped into the JSON text.
    case TEnqueueResult::erNotRunning:
      // Its failure was logged when it happened; the status says why.
      return SendJson(AResponse,
                      "{\"error\":\"Printer is not available\", \"message\":\"" +
                          platform::JsonEscape(Context()->GetWorkerStatus(printer->Name).StatusMessage) + "\"}",
                      503);
  }
}

void THttpServerThread::HandleWeight(const TRouteParams& Params, const std::string&, const THttpRequest& ARequest,
                                     THttpResponse& AResponse) {
  const std::string& name = Params[0];
  auto* scale = FindWorker<TScalesWorkerThread>(name, ARequest, "{\"error\":\"Scales device not found\"}",
                                                "{\"error\":\"Device is not a scale\"}", AResponse);
  if (!scale) return;
  // On this connection thread, for up to the scale's time-out.
  const std::string weight = scale->GetWeight();
  TJsonValue body = TJsonValue::Object();
  // IsWeightError decides from the text alone. An error text is sent as "message" with status
  // "error", still with HTTP 200, so a client has to check "status".
  if (IsWeightError(weight)) {
    body.AddPair("status", TJsonValue::String("error"));
    body.AddPair("message", TJsonValue::String(weight));
  } else {
    body.AddPair("status", TJsonValue::String("ok"));
    body.AddPair("weight", TJsonValue::String(weight));
  }
  SendJson(AResponse, body.ToString(), 200);
}

}  // namespace molvan
