#pragma once
// The hardware service's API thread: the framework's routes, the token
// routes and the device routes, through which applications reach a device by
// its configured name. A route finds the device's worker in the context's
// registry and calls it on the connection thread; a redirect entry is
// answered with the address of the computer that serves the device.
//
// Route order is matching order. In the ten routes that answer for redirect
// entries that answer comes first; then "not found" (404) before "not this
// kind of device" (400). Device names are used exactly as they appear in the
// request target.

#include <cstdint>
#include <string>

#include "framework/tokenapi.h"
#include "hardware/molvancontext.h"

class THttpServerThread : public TTokenApiThread {
 public:
  // The context is not owned; it outlives this thread. Init must follow.
  explicit THttpServerThread(TMolvanAppContext* Context);
  ~THttpServerThread() override;

 protected:
  // The framework's document with each fiscal registrar's live details.
  void BuildStatus(platform::TJsonValue& Target) override;
  void AddSchemas(platform::TJsonValue& Schemas) override;
  void RegisterRoutes() override;

  // Answers 200 with the redirect text and returns true when the name is a
  // redirect entry; otherwise answers nothing and returns false.
  bool TryRedirect(const std::string& DeviceName, const platform::THttpRequest& ARequest,
                   platform::THttpResponse& AResponse);

  void HandleDeviceRedirect(const TRouteParams& Params, const std::string& AUserRole,
                            const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleEvents(const TRouteParams& Params, const std::string& AUserRole,
                    const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);

 private:
  TMolvanAppContext* MolvanContext() const;
};
