#pragma once
// A fiscal registrar under test: the stand-in signing library, a key file in a
// temporary folder, a fake fiscal server on loopback (MOLVAN_FISCAL_BASE_URL
// points the worker at it) and a context to report to.

#include <memory>
#include <string>

#include "common/logcapture.h"
#include "common/scriptedserver.h"
#include "hardware/deviceprro.h"
#include "hardware/testutil_standin.h"

namespace molvan {

// What the fake server received: the zlib body inflated and the stand-in's
// signed message opened; "" when the body was not a signed, compressed message.
std::string SignedPayloadOf(const TScriptedRequest& request);

// A signed answer as the fiscal server sends it: the XML inside binary wrapping.
std::string SignedTicket(const std::string& xml);

class TFiscalRig {
 public:
  TFiscalRig();
  ~TFiscalRig();  // stops the workers, then shuts the signing library down

  // The device record of a working registrar; extra properties are added or
  // replace, and one given with an empty value is left out.
  TDeviceConfig Device(const std::string& name, TDeviceProperties extra = {}) const;
  // Creates, registers and starts the worker; waits until its initialisation
  // has ended (either way).
  TPrroWorkerThread& Start(const TDeviceConfig& config, const std::string& registrarName = "");
  TWorkerStatus Status(const std::string& name) { return Context.GetWorkerStatus(name); }

  TStandIn StandIn;
  TTempDir Dir;
  TScriptedServer Server;
  TMolvanAppContext Context;
  TLogCapture Log;
  std::string KeyPath;

 private:
  TScopedEnv BaseUrl_;
  std::vector<std::unique_ptr<TPrroWorkerThread>> workers_;
};

}  // namespace molvan
