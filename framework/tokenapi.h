#pragma once
// API access control shared by both services: the token check run before
// every request ("X-API-KEY" looked up in the token store) and the four token
// administration routes. Each service's THttpServerThread derives from
// TTokenApiThread and calls RegisterTokenRoutes from its RegisterRoutes.

#include <string>

#include "framework/basethreadapi.h"
#include "platform/httpserver.h"
#include "platform/json.h"

class TTokenApiThread : public TBaseApiThread {
 public:
  using TBaseApiThread::TBaseApiThread;

  // The role the token check hands out for the bootstrap request, which
  // carries no token.
  static constexpr const char* kBootstrapRole = "Empty";

 protected:
  // The token check: the bootstrap URL while no token file exists (from a
  // loopback client only) passes with the role "Empty"; every other request
  // needs a held, unexpired token and gets that token's role.
  bool Authorize(const platform::THttpRequest& ARequest, std::string& Role, std::string& Reason) override;

  // Appends the four token routes; the initialisation route's description is
  // the only part in which the services differ.
  void RegisterTokenRoutes(const std::string& initialiseDescription);
  // Appends the component schemas of the token routes ("TokenInfo",
  // "TokenList", "TokenRequest", "TokenCreated", "InitResponse").
  static void AddTokenSchemas(platform::TJsonValue& Schemas);

  void HandleInitialise(const TRouteParams& Params, const std::string& AUserRole,
                        const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleListTokens(const TRouteParams& Params, const std::string& AUserRole,
                        const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleCreateToken(const TRouteParams& Params, const std::string& AUserRole,
                         const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleRevokeToken(const TRouteParams& Params, const std::string& AUserRole,
                         const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
};
