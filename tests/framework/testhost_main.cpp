// A small service built on the framework alone: its own configuration class,
// the token check and token routes, a main worker with the application context and the API
// server thread, run by the service host. It lets the framework be started,
// polled and stopped as a process before either real service exists.
//
// Configuration "testhost.yaml" and log "testhost.log" are found and written
// in the usual data folders (ProgramData and the others).

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "framework/appcontext.h"
#include "framework/baseconfig.h"
#include "framework/basethreadapi.h"
#include "framework/logger.h"
#include "framework/tokenapi.h"
#include "framework/tokens.h"
#include "framework/versioninfo.h"
#include "platform/handover.h"
#include "platform/json.h"
#include "platform/servicehost.h"
#include "platform/threads.h"

namespace {

class TTestHostConfig : public TBaseConfig {
 public:
  using TBaseConfig::TBaseConfig;
  void SetDefaults() override {
    TBaseConfig::SetDefaults();
    LogFile = "testhost.log";
  }
};

// The real token check and token routes; its token file is "testhost.json".
class TTestHostApiThread : public TTokenApiThread {
 public:
  using TTokenApiThread::TTokenApiThread;

 protected:
  void AddSchemas(platform::TJsonValue& Schemas) override {
    TTokenApiThread::AddSchemas(Schemas);
    AddTokenSchemas(Schemas);
  }

  // Two sample routes, so that the OpenAPI document also carries path and
  // query parameters and a request body.
  void RegisterRoutes() override {
    TTokenApiThread::RegisterRoutes();
    RegisterTokenRoutes("Initialise the token database (one-time operation)");
    AddRoute(
        "GET", "/api/testhost/echo/{word}", "^/api/testhost/echo/([^/]+)$",
        [](const TRouteParams& Params, const std::string&, const platform::THttpRequest&,
           platform::THttpResponse& AResponse) {
          SendJson(AResponse, "{\"status\":\"ok\", \"message\":\"" + platform::JsonEscape(Params[0]) + "\"}",
                   200);
        },
        "Echo a word", "", "OkResponse", "repeat:integer;loud:boolean");
    AddRoute(
        "POST", "/api/testhost/echo", "^/api/testhost/echo$",
        [](const TRouteParams&, const std::string&, const platform::THttpRequest& ARequest,
           platform::THttpResponse& AResponse) { SendJson(AResponse, ARequest.Body, 200); },
        "Echo a request body", "OkResponse", "OkResponse");
  }
};

class TTestHostWorkerThread : public platform::TThread {
 public:
  TTestHostWorkerThread() : platform::TThread("TestHostWorker") {}
  ~TTestHostWorkerThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    AppLogger->Log(llInfo, "Starting worker thread");
    Context = std::make_unique<TSharedAppContext>();
    Context->SetWorkerStatus("TestHost", stOK, "Running");
    HttpServer = std::make_unique<TTestHostApiThread>(Context.get());
    HttpServer->Init();
    HttpServer->Start();
    while (!Terminated()) {
      platform::CheckSynchronize(10);
      if (SleepFor(100)) break;
    }
    AppLogger->Log(llInfo, "Stopping HTTP server from worker thread");
    HttpServer->StopServer();
    HttpServer->WaitFor();
    HttpServer.reset();
    AppLogger->Log(llInfo, "Worker thread terminated");
  }

 private:
  std::unique_ptr<TSharedAppContext> Context;
  std::unique_ptr<TTestHostApiThread> HttpServer;
};

std::unique_ptr<TTestHostWorkerThread> Worker;

bool StopWorker() {
  if (Worker) {
    Worker->Terminate();
    Worker->WaitFor();
    Worker.reset();
  }
  AppLogger->Log(llInfo, "Test host daemon stopped");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the host's sigwait takes them.
  platform::BlockStopSignals();
  ReadAppVersion();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version" || arg == "-v") {
      std::printf("%s\n", AppVersion.c_str());
      return 0;
    }
  }
  SetTokenFileName("testhost.json");
  TTestHostConfig& config = ConfigAccessor<TTestHostConfig>("testhost.yaml");
  InitLogger(config.LogFile, llDebug);
  AppLogger->Log(llInfo, "Starting app");
  AppLogger->LogFmt(llInfo, "Starting %s version %s", {"testhost", AppVersion});

  platform::TServiceDefinition def;
  def.Name = "testhost";
  def.DisplayName = "Framework Test Host";
  def.Description = "A service to run the Norvel service framework on its own";
  def.OnStart = [] {
    Worker = std::make_unique<TTestHostWorkerThread>();
    Worker->Start();
    AppLogger->LogFmt(llInfo, "Daemon started, PID=%d", {static_cast<int>(getpid())});
    return true;
  };
  def.OnStop = StopWorker;
  def.OnShutdown = [] {
    const bool ok = StopWorker();
    AppLogger->Log(llInfo, "Test host daemon shut down");
    return ok;
  };
  def.OnError = [](const std::string& text) { AppLogger->Log(llError, text); };
  return platform::RunServiceHost(argc, argv, def);
}
