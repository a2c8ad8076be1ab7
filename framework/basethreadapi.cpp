#include "framework/basethreadapi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "framework/baseconfig.h"
#include "framework/logger.h"
#include "platform/asciitext.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/handover.h"
#include "platform/tcpsocket.h"

using platform::THttpRequest;
using platform::THttpResponse;
using platform::TJsonValue;

namespace {

constexpr size_t kDefaultBodyLimit = 1024 * 1024;
constexpr size_t kUpgradeBodyLimit = 256 * 1024 * 1024;
constexpr size_t kRequestLogTextMax = 256;

// The path a request is matched on: the URL before its query, without
// trailing slashes ("/" stays "/").
std::string NormalisedPath(const std::string& url) {
  std::string path = url.substr(0, url.find('?'));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ClockText(platform::TDateTime value) {
  const auto parts = platform::DecodeDateTime(value);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.Hour, parts.Minute, parts.Second);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Polling summaries

void TBaseApiThread::LogQuietRequest(const std::string& method, const std::string& path) {
  const std::string key = method + " " + path;
  std::lock_guard<platform::TCriticalSection> guard(QuietLogLock);
  const platform::TDateTime now = platform::Now();
  for (auto& [name, entry] : QuietLog) {
    if (name != key) continue;
    ++entry.Count;
    entry.LastTime = now;
    return;
  }
  AppLogger->LogFmt(llDebug, "Incoming %s request %s (polling; subsequent calls will be summarized)",
                    {LogText(method, kRequestLogTextMax), LogText(path, kRequestLogTextMax)});
  QuietLog.emplace_back(key, TQuietLogEntry{1, now, now});
}

void TBaseApiThread::FlushQuietLog() {
  std::lock_guard<platform::TCriticalSection> guard(QuietLogLock);
  for (auto& [key, entry] : QuietLog) {
    if (entry.Count == 0) continue;
    AppLogger->LogFmt(llDebug, "%s polled %d times (%s - %s)",
                      {key, entry.Count, ClockText(entry.FirstTime), ClockText(entry.LastTime)});
    entry.Count = 0;
  }
}

bool TBaseApiThread::RefusalLogged(const std::string& address) {
  // The till's own addresses are one caller to the server, and so to the log:
  // a program spread over 127.0.0.0/8 floods it no more than from one address.
  return RefusedLog.Logged(platform::IsLoopbackAddress(address) ? "this computer" : address);
}

void TBaseApiThread::LogServerRefusal(const platform::THttpRefusal& refusal) {
  if (!RefusalLogged(refusal.Address)) return;
  if (refusal.Kind == platform::THttpRefusal::TKind::Bodies) {
    constexpr size_t kMiB = 1024 * 1024;
    AppLogger->LogFmt(llWarn, "Request body from %s refused: %d MiB of bodies are being received",
                      {refusal.Address, static_cast<int64_t>((refusal.BodyBytes + kMiB / 2) / kMiB)});
    return;
  }
  // The till's own addresses share one count.
  AppLogger->LogFmt(
      llWarn,
      refusal.Local ? "Connection from %s refused: too many connections (%d from this computer, %d in all)"
                    : "Connection from %s refused: too many connections (%d from this address, %d in all)",
      {refusal.Address, static_cast<int64_t>(refusal.FromAddress), static_cast<int64_t>(refusal.Total)});
}

void TBaseApiThread::FlushRefusedLog(bool all) {
  RefusedLog.Flush(all);
}

// ---------------------------------------------------------------------------
// The thread

TBaseApiThread::TBaseApiThread(TSharedAppContext* context)
    : platform::TThread("HttpServerThread"), Context_(context) {}

TBaseApiThread::~TBaseApiThread() {
  // Execute uses the members below; it must be over before they go.
  Terminate();
  WaitFor();
}

void TBaseApiThread::Init() {
  if (Initialised) return;
  Initialised = true;
  AllowedIPs_ = ParseAllowedIPs(ConfigInstance ? ConfigInstance->Whitelist : std::string());
  RegisterRoutes();
}

int TBaseApiThread::ConfiguredPort() {
  return ConfigInstance ? ConfigInstance->Port : 0;
}

int TBaseApiThread::ListeningPort() const {
  return ListenPort_.load();
}

bool TBaseApiThread::CheckHeaders(THttpRequest& ARequest, THttpResponse& AResponse, size_t& bodyLimit) {
  std::string role;
  if (!AdmitRequest(ARequest, role, AResponse)) return false;
  ARequest.Caller = role;
  bodyLimit = kDefaultBodyLimit;
  if (platform::AsciiSameText(ARequest.Method, "POST") && NormalisedPath(ARequest.Target) == "/api/admin/upgrade") {
    // Only an administrator may send the large upload; anyone else is
    // refused before a byte of it is read.
    if (role != "administrator") {
      SendJson(AResponse, "{\"error\":\"Forbidden\"}", 403);
      return false;
    }
    bodyLimit = kUpgradeBodyLimit;
  }
  return true;
}

void TBaseApiThread::AddRoute(const std::string& method, const std::string& path, const std::string& pattern,
                              TRouteHandler handler, const std::string& description,
                              const std::string& requestSchema, const std::string& responseSchema,
                              const std::string& queryParams, bool quiet) {
  TRoute route;
  route.Method = method;
  route.Path = path;
  route.Regex = std::make_shared<const platform::TRegex>(pattern);
  route.Handler = std::move(handler);
  route.Description = description;
  route.RequestSchema = requestSchema;
  route.ResponseSchema = responseSchema;
  route.QueryParams = queryParams;
  route.Quiet = quiet;
  Routes_.push_back(std::move(route));
}

void TBaseApiThread::AddRouteResponse(const std::string& code, const std::string& description) {
  if (!Routes_.empty()) Routes_.back().ExtraResponses.emplace_back(code, description);
}

void TBaseApiThread::Execute() {
  AppLogger->Log(llInfo, "HTTP server thread starting");
  QuietLogFlusher =
      std::make_unique<TQuietLogFlusher>([this] { FlushQuietLog(); }, [this] { FlushRefusedLog(false); });
  QuietLogFlusher->Start();

  const int port = ConfiguredPort();
  std::string reason;
  bool active = false;
  if (port < 1 || port > 65535) {
    reason = "the port is outside 1..65535";
  } else {
    Server = std::make_unique<platform::THttpServer>(
        [this](const THttpRequest& request, THttpResponse& response) { HandleRequest(request, response); });
    Server->SetHeaderCheck([this](THttpRequest& request, THttpResponse& response, size_t& bodyLimit) {
      return CheckHeaders(request, response, bodyLimit);
    });
    Server->SetRefusalNotice([this](const platform::THttpRefusal& refusal) { LogServerRefusal(refusal); });
    // The allow list refuses every request from these, whatever it carries:
    // the server answers them all on one thread.
    Server->SetAddressRefused([this](const std::string& address) { return !IsIPAllowed(AllowedIPs_, address); });
    active = Server->Listen(port, reason);
  }

  if (active) {
    AppLogger->LogFmt(llInfo, "HTTP server active on port %d", {port});
    ListenPort_ = Server->Port();
    while (!Terminated() && !UpgradeRequested.load()) {
      platform::CheckSynchronize(10);
      if (SleepFor(100)) break;
    }
  } else {
    // Without this line a service without an API would look healthy. On
    // standard error too: whoever started the process by hand sees it there.
    const std::string text = platform::Format("HTTP server cannot listen on port %d: %s", {port, reason});
    AppLogger->Log(llError, text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }

  QuietLogFlusher->Terminate();
  QuietLogFlusher->WaitFor();
  QuietLogFlusher.reset();
  FlushQuietLog();
  FlushRefusedLog(true);
  AppLogger->Log(llInfo, "HTTP server thread shutting down");
  if (Server) {
    // Waits for the connection threads, so no handler outlives this object.
    Server->Stop();
    Server.reset();
  }
  ListenPort_ = 0;
  // Only now: the upgrade's answer has gone out with the server's stop.
  if (UpgradeRequested.load()) UpgradeFinished();
}

void TBaseApiThread::StopServer() {
  AppLogger->Log(llInfo, "StopServer: sending dummy connection");
  platform::PokeLocalPort(ConfiguredPort());
  Terminate();
}

// ---------------------------------------------------------------------------
// Dispatch

std::string TBaseApiThread::RouteParamText(const std::string& captured) {
  std::string text = platform::PercentDecode(captured);
  if (text.find('\0') != std::string::npos || !platform::IsValidUtf8(text)) return std::string();
  return text;
}

void TBaseApiThread::SendJson(THttpResponse& AResponse, const std::string& body, int code) {
  AResponse.Body = body;
  AResponse.Status = code;
  AResponse.ContentType = "application/json";
}

bool TBaseApiThread::Authorize(const THttpRequest&, std::string& Role, std::string& Reason) {
  Role = "unimplemented";
  Reason = "This function should be implemented in descendants.";
  return false;
}

void TBaseApiThread::LogHandlerException(const std::string& className, const std::string& message,
                                         const void* raiseAddress, const std::vector<std::string>& frames,
                                         const THttpRequest& request, const std::string& routePath) {
  AppLogger->LogFmt(llError, "Handler %s in %s %s (matched %s) from %s: %s",
                    {className, LogText(request.Method, kRequestLogTextMax),
                     LogText(request.Target, kRequestLogTextMax), routePath, request.RemoteIP, message});
  AppLogger->LogFmt(llError, "  raised at %s", {platform::LogAddressText(raiseAddress)});
  for (const auto& frame : frames) AppLogger->LogFmt(llError, "  frame %s", {platform::FrameText(frame)});
}

bool TBaseApiThread::AdmitRequest(const THttpRequest& ARequest, std::string& role, THttpResponse& AResponse) {
  // 1. The token check comes first, so an unauthenticated caller learns
  //    nothing about the allow list or the routes.
  std::string reason;
  bool authorized = false;
  try {
    authorized = Authorize(ARequest, role, reason);
  } catch (const std::exception& e) {
    // An unreadable token file, for example: answered, and the server goes on.
    AppLogger->LogFmt(
        llError, "%s %s from %s: token check failed: %s: %s",
        {LogText(ARequest.Method, kRequestLogTextMax), LogText(ARequest.Target, kRequestLogTextMax),
         ARequest.RemoteIP, platform::ExceptionClassName(e), e.what()});
    SendJson(AResponse,
             "{\"error\":\"Internal server error\", \"message\":\"" + platform::JsonEscape(e.what()) + "\"}",
             500);
    return false;
  }
  if (!authorized) {
    if (RefusalLogged(ARequest.RemoteIP))
      AppLogger->LogFmt(
          llWarn, "%s %s from %s: not authorized: %s",
          {LogText(ARequest.Method, kRequestLogTextMax), LogText(ARequest.Target, kRequestLogTextMax),
           ARequest.RemoteIP, LogText(reason, kRequestLogTextMax)});
    SendJson(AResponse, "{\"error\":\"" + platform::JsonEscape(reason) + "\"}", 401);
    return false;
  }

  // 2. The allow list.
  if (!IsIPAllowed(AllowedIPs_, ARequest.RemoteIP)) {
    if (RefusalLogged(ARequest.RemoteIP))
      AppLogger->LogFmt(llWarn, "IP %s is not allowed", {ARequest.RemoteIP});
    SendJson(AResponse, "{\"error\":\"Forbidden\"}", 403);
    return false;
  }
  return true;
}

void TBaseApiThread::HandleRequest(const THttpRequest& ARequest, THttpResponse& AResponse) {
  const std::string& url = ARequest.Target;

  // 1, 2. The server has already checked the caller before reading the body;
  //       a request handed in any other way is checked here.
  std::string role;
  if (ARequest.Admitted)
    role = ARequest.Caller;
  else if (!AdmitRequest(ARequest, role, AResponse))
    return;

  // 3, 4. Normalise and match; the first matching route wins.
  const std::string path = NormalisedPath(url);
  const TRoute* route = nullptr;
  TRouteParams params;
  {
    std::lock_guard<platform::TCriticalSection> guard(RoutesLock);
    for (const auto& candidate : Routes_) {
      if (platform::AsciiSameText(candidate.Method, ARequest.Method) && candidate.Regex->Match(path, &params)) {
        route = &candidate;
        break;
      }
    }
  }
  if (!route) {
    AppLogger->LogFmt(
        llDebug, "Incoming %s request %s from %s (unknown endpoint)",
        {LogText(ARequest.Method, kRequestLogTextMax), LogText(url, kRequestLogTextMax), ARequest.RemoteIP});
    SendJson(AResponse, "{\"error\":\"Unknown endpoint\"}", 404);
    return;
  }

  // Matched raw above; the handler gets each part decoded.
  for (auto& param : params) param = RouteParamText(param);

  // 5. Log; the status route is polled too often to log every call.
  if (route->Quiet)
    LogQuietRequest(ARequest.Method, path);
  else if (url != "/api/status")
    AppLogger->LogFmt(
        llDebug, "Incoming %s request %s from %s",
        {LogText(ARequest.Method, kRequestLogTextMax), LogText(url, kRequestLogTextMax), ARequest.RemoteIP});

  // 6. Call; a handler that raises is answered 500 and the server goes on.
  std::string message;
  try {
    route->Handler(params, role, ARequest, AResponse);
    return;
  } catch (const platform::Exception& e) {
    message = e.Message();
    LogHandlerException(e.ClassName(), message, e.RaiseAddress(), e.StackFrames(), ARequest, route->Path);
  } catch (const std::exception& e) {
    message = e.what();
    LogHandlerException(platform::ExceptionClassName(e), message, nullptr, {}, ARequest, route->Path);
  } catch (...) {
    message = "Unknown exception";
    LogHandlerException("Exception", message, nullptr, {}, ARequest, route->Path);
  }
  AResponse = THttpResponse();
  SendJson(AResponse,
           "{\"error\":\"Internal server error\", \"message\":\"" + platform::JsonEscape(message) + "\"}",
           500);
}
