// A small service built on the framework alone: its own configuration class,
// the token check and token routes, a main worker with the application context and the API
// server thread, run by the service host. It lets the framework be started,
// polled and stopped as a process before either real service exists.
//
// Configuration "testhost.yaml" and log "testhost.log" are found and written
// in the usual data folders (ProgramData and the others).

#include <memory>
#include <string>

#include "framework/appcontext.h"
#include "framework/baseconfig.h"
#include "framework/basethreadapi.h"
#include "framework/logger.h"
#include "framework/servicestartup.h"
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

}  // namespace

int main(int argc, char** argv) {
  TServiceProgram program;
  program.TokenFileName = "testhost.json";
  program.LoadConfig = []() -> TBaseConfig& { return ConfigAccessor<TTestHostConfig>("testhost.yaml"); };
  program.LogStartLine = [] {
    AppLogger->Log(llInfo, "Starting app");
    AppLogger->LogFmt(llInfo, "Starting %s version %s", {"testhost", AppVersion});
  };
  program.RunDaemon = [](int ac, char** av) {
    TServiceDaemon daemon({"Starting test host daemon", "Test host daemon stopped", "Test host daemon shut down"},
                          [] { return std::make_unique<TTestHostWorkerThread>(); });
    platform::TServiceDefinition def;
    def.Name = "testhost";
    def.DisplayName = "Framework Test Host";
    def.Description = "A service to run the Norvel service framework on its own";
    daemon.Bind(def);
    return platform::RunServiceHost(ac, av, def);
  };
  return RunServiceProgram(argc, argv, program);
}
