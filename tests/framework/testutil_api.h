#pragma once
// Helpers for the API server tests: a test subclass of the API thread with a
// stub token check and extra routes, and a running-server fixture.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rawhttp.h"
#include "framework/appcontext.h"
#include "framework/baseconfig.h"
#include "framework/basethreadapi.h"
#include "platform/exceptions.h"
#include "platform/threads.h"

DECLARE_EXCEPTION(ETestFailure, platform::Exception);

// A configuration whose view holds secrets, to check that they are masked.
class TTestConfig : public TBaseConfig {
 public:
  using TBaseConfig::TBaseConfig;
  platform::TJsonValue ToJson() const override;
};

// Token check: "test-admin" is an administrator, "test-worker" a worker,
// "test-broken" makes the check itself fail (an unreadable token file).
class TTestApiThread : public TBaseApiThread {
 public:
  // extraRoutes: the test routes after the framework's own.
  explicit TTestApiThread(TSharedAppContext* context, bool extraRoutes = true)
      : TBaseApiThread(context), ExtraRoutes(extraRoutes) {}
  ~TTestApiThread() override;

  using TBaseApiThread::BuildStatus;

  // "/api/test/slow" waits until Release is set; Entered counts its callers.
  platform::TEvent Release{true, false};
  std::atomic<int> Entered{0};
  // "/api/test/gather" waits until GatherTarget requests are inside at once.
  int GatherTarget = 50;

 protected:
  bool Authorize(const platform::THttpRequest& ARequest, std::string& Role, std::string& Reason) override;
  void RegisterRoutes() override;

 private:
  void HandleRaise(const TRouteParams& Params, const std::string& AUserRole,
                   const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);

  bool ExtraRoutes;
  std::mutex GatherLock;  // guards GatherInside
  std::condition_variable GatherWake;
  int GatherInside = 0;
};

// Makes a TTestConfig the process's configuration with a free port.
TTestConfig& UseTestConfig(const std::string& whitelist = "127.0.0.1");

// Starts an API thread on the configuration's port and stops it at the end.
class TRunningApi {
 public:
  explicit TRunningApi(TSharedAppContext* context, bool extraRoutes = true);
  ~TRunningApi();
  TTestApiThread& Api() { return *api_; }
  int Port() const { return port_; }
  // StopServer and WaitFor now (the destructor then does nothing).
  void Stop();

 private:
  std::unique_ptr<TTestApiThread> api_;
  int port_ = 0;
};

// GET with the worker key from the given source address.
TRawResponse Get(int port, const std::string& target, const std::string& key = "test-worker",
                 const std::string& sourceIp = "127.0.0.1", const std::string& extraHeaders = "");
