#pragma once
// The replication service's API thread: the framework's routes, the token
// routes and the replication routes (status, receivers, one receiver, the
// commodity history check and the initialisation of replication in the
// sender database).

#include <string>

#include "framework/tokenapi.h"
#include "replication/threadsync.h"

namespace tervik {

class THttpServerThread : public TTokenApiThread {
 public:
  // The database worker is not owned; it outlives this thread.
  THttpServerThread(TDBWorkerThread* DBWorker, TSharedAppContext* Context);
  ~THttpServerThread() override;

 protected:
  void RegisterRoutes() override;
  void AddSchemas(platform::TJsonValue& Schemas) override;
  // The framework's document without the device members: this service's
  // workers have no device.
  void BuildStatus(platform::TJsonValue& Target) override;

  void HandleCheckHistory(const TRouteParams& Params, const std::string& AUserRole,
                          const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleCheckAll(const TRouteParams& Params, const std::string& AUserRole,
                      const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleReplStatus(const TRouteParams& Params, const std::string& AUserRole,
                        const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleInitialize(const TRouteParams& Params, const std::string& AUserRole,
                        const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleReceivers(const TRouteParams& Params, const std::string& AUserRole,
                       const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleReceiver(const TRouteParams& Params, const std::string& AUserRole,
                      const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);

 private:
  // The route's id: false (with the error answer sent) when it is missing or
  // not a signed 32-bit decimal number.
  static bool ReadRouteID(const TRouteParams& Params, platform::THttpResponse& AResponse, int32_t& id);

  TDBWorkerThread* DBWorker;  // not owned
};

}  // namespace tervik
