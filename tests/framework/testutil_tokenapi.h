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

 protected:
  void RegisterRoutes() override;
  void AddSchemas(platform::TJsonValue& Schemas) override;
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
  std::unique_ptr<TTokenTestApi> api_;
  int port_ = 0;
};

// A local IPv4 address that is not a loopback one, "" when the machine has
// none.
std::string NonLoopbackAddress();
