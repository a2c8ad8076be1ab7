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
#include "hardware/deviceworkers.h"
#include "hardware/molvancontext.h"

namespace molvan {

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

  // Answers 200 with the redirect text and returns true when the device a
  // route looked up is a redirect entry; otherwise (also for null) answers
  // nothing and returns false.
  bool TryRedirect(TDeviceWorkerThread* Device, const platform::THttpRequest& ARequest,
                   platform::THttpResponse& AResponse);

  // Fiscal registrar routes (threadapi_prro.cpp).
  void RunPrroCommand(const std::string& DeviceName, const std::string& Command, int64_t First, int64_t Second,
                      const std::string& AUserRole, const platform::THttpRequest& ARequest,
                      platform::THttpResponse& AResponse);
  void HandlePrroServerState(const TRouteParams& Params, const std::string& AUserRole,
                             const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandlePrroLastShiftTotals(const TRouteParams& Params, const std::string& AUserRole,
                                 const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandlePrroRegistrarState(const TRouteParams& Params, const std::string& AUserRole,
                                const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandlePrroCheck(const TRouteParams& Params, const std::string& AUserRole,
                       const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandlePrroDocuments(const TRouteParams& Params, const std::string& AUserRole,
                           const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandlePrroZRep(const TRouteParams& Params, const std::string& AUserRole,
                      const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandlePrroDocument(const TRouteParams& Params, const std::string& AUserRole,
                          const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);

  // Printer, scanner and scale routes (threadapi_devices.cpp).
  void HandleScannerStatus(const TRouteParams& Params, const std::string& AUserRole,
                           const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleWeight(const TRouteParams& Params, const std::string& AUserRole, const platform::THttpRequest& ARequest,
                    platform::THttpResponse& AResponse);
  void HandlePrint(const TRouteParams& Params, const std::string& AUserRole, const platform::THttpRequest& ARequest,
                   platform::THttpResponse& AResponse);

  void HandleDeviceRedirect(const TRouteParams& Params, const std::string& AUserRole,
                            const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);
  void HandleEvents(const TRouteParams& Params, const std::string& AUserRole,
                    const platform::THttpRequest& ARequest, platform::THttpResponse& AResponse);

 private:
  TMolvanAppContext* MolvanContext() const;
  // The named worker as the class a route serves, looked up once: answers a
  // redirect entry (TryRedirect), 404 with notFound when the name is unknown,
  // 400 with wrongKind when it is another kind, and gives null in those cases.
  template <typename TWorker>
  TWorker* FindWorker(const std::string& DeviceName, const platform::THttpRequest& ARequest, const char* notFound,
                      const char* wrongKind, platform::THttpResponse& AResponse);
};

template <typename TWorker>
TWorker* THttpServerThread::FindWorker(const std::string& DeviceName, const platform::THttpRequest& ARequest,
                                       const char* notFound, const char* wrongKind,
                                       platform::THttpResponse& AResponse) {
  TDeviceWorkerThread* device = MolvanContext()->FindDevice(DeviceName);
  if (TryRedirect(device, ARequest, AResponse)) return nullptr;
  if (!device) {
    SendJson(AResponse, notFound, 404);
    return nullptr;
  }
  auto* worker = dynamic_cast<TWorker*>(device);
  if (!worker) SendJson(AResponse, wrongKind, 400);
  return worker;
}

}  // namespace molvan
