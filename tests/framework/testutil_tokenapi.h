#pragma once
// Helpers for the tests of the token check, the token routes and the
// upgrade: an API thread with the real token check and the token routes,
// running on a free port with its token file in a temporary folder.

#include <memory>
#include <string>

#include "common/logcapture.h"
#include "framework/testutil_api.h"
#include "framework/tokenapi.h"

class TTokenTestApi : public TTokenApiThread {
 public:
  using TTokenApiThread::TTokenApiThread;
  ~TTokenTestApi() override;

  // Where an upgrade would go instead of beside the test program, so that
  // parallel test processes never share the staged file or the script.
  std::string UpgradeExe;

 protected:
  void RegisterRoutes() override;
  void AddSchemas(platform::TJsonValue& Schemas) override;
  std::string UpgradeExePath() const override;
};

// The token store's folders point into a temporary folder and the store is
// forgotten, so each object starts with no token file; the API thread runs
// on a free port with the whitelist "127.0.0.1".
class TTokenApiServer {
 public:
  TTokenApiServer();
  ~TTokenApiServer();

  int Port() const { return port_; }
  // Where the service saves its token file.
  std::string TokenFile() const;
  // The executable that an upgrade through this server would replace (it
  // does not exist); the staged file and the script go beside it.
  std::string UpgradeExe() const;
  // A request with "Connection: close"; key "" sends no X-API-KEY.
  TRawResponse Call(const std::string& method, const std::string& target, const std::string& key,
                    const std::string& body = "", const std::string& sourceIp = "127.0.0.1",
                    const std::string& extraHeaders = "");
  // Creates a token straight in the store.
  std::string AddToken(const std::string& role);

 private:
  TTempDir root_;
  TScopedEnv programData_;
  TScopedEnv localAppData_;
  TScopedEnv appData_;
  // Whatever a test uploads, the trial run of a copy of a test program fails
  // unless the test says otherwise: no upgrade ever starts in a test process.
  TScopedEnv versionMode_;
  std::unique_ptr<TTokenTestApi> api_;
  int port_ = 0;
};

// A local IPv4 address that is not a loopback one, "" when the machine has
// none.
std::string NonLoopbackAddress();
