/*
 * Test helpers for a fiscal registrar worker: opening what the fake server received, building a
 * signed answer, and a rig that owns the temporary folder, key file, fake server, context and log.
 * The rig's constructor points the worker at the fake server through an environment variable and
 * writes the key file. Device builds a configuration that uses them, and Start registers the
 * worker with the context, starts it and waits until its initialisation has settled. The
 * destructor stops every started worker before shutting the signing library down.
 */
#include "hardware/testutil_fiscal.h"

#include <zlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/wait.h"
#include "hardware/testutil_deviceconfig.h"
#include "hardware/standin/signedmessage.h"
#include "platform/base64.h"
#include "platform/httpclient.h"

namespace molvan {

std::string SignedPayloadOf(const TScriptedRequest& request) {
  // The output buffer is fixed at 1 MiB; a body that inflates to more makes uncompress fail, and
  // the result is then "".
  std::string inflated(1 << 20, '\0');
  uLongf size = inflated.size();
  if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                 reinterpret_cast<const Bytef*>(request.Body.data()), request.Body.size()) != Z_OK)
    return "";
  // uncompress has set size to the inflated length, so the buffer is cut down to it.
  inflated.resize(size);
  std::string data;
  return standin::UnwrapSigned(inflated, data) ? data : "";
}

std::string SignedTicket(const std::string& xml) {
  return std::string("\x30\x82\x1A\x2B\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02\xA0\x00\r\n", 19) + xml +
         std::string("\xA0\x82\x05\x00\x31\xFF\xFE", 7);
}

// Server is declared before BaseUrl_, so it is already constructed when its base URL is read here.
TFiscalRig::TFiscalRig() : BaseUrl_("MOLVAN_FISCAL_BASE_URL", Server.BaseUrl() + "/fs") {
  platform::HttpClientGlobalInit();
  KeyPath = Dir.File("key.dat");
  std::ofstream(KeyPath) << "secret";
}

TFiscalRig::~TFiscalRig() {
  // Every worker is stopped and freed first, so none is running when the signing library is shut
  // down.
  for (auto& worker : workers_) worker->Stop();
  workers_.clear();
  ShutdownSignLibrary();
}

TDeviceConfig TFiscalRig::Device(const std::string& name, TDeviceProperties extra) const {
  TDeviceConfig config = molvan::Device(name, "prro", "eusign");
  TDeviceProperties base = {{"key_path", KeyPath},
                            {"key_password", "secret"},
                            {"lib_path", TStandIn::Folder()},
                            {"certs_path", Dir.Path() + "/certs/"},
                            {"timeout_ms", "2000"},
                            {"http_retry_delay_ms", "10"}};
  // Base properties go in unless extra names the same key; extra keys then go in, except an empty
  // value for a base key, which leaves that key out. For example, extra {{"timeout_ms", ""}}
  // yields a record with no timeout_ms at all.
  for (const auto& [key, value] : base)
    if (!extra.Contains(key)) config.Properties.Add(key, value);
  for (const auto& [key, value] : extra)
    if (!value.empty() || !base.Contains(key)) config.Properties.Add(key, value);
  return config;
}

TPrroWorkerThread& TFiscalRig::Start(const TDeviceConfig& config, const std::string& registrarName) {
  // The rig owns each worker, so the returned reference stays valid until the rig is destroyed.
  workers_.push_back(std::make_unique<TPrroWorkerThread>(config, &Context, registrarName));
  TPrroWorkerThread& worker = *workers_.back();
  Context.AddDevice(config.Name, &worker);
  worker.Start();
  // Bounded: the base logs the end of the initialisation, then sets the state
  // (a failed key check may show an Error of its own a moment before, so a
  // failure has settled once the status carries the logged message).
  const std::string failed = "Failed to initialize device " + config.Name + ": ";
  // Settled when a logged failure line exists and the status is Error with exactly the text after
  // the prefix, or when success is logged and the status is either not OK or OK with "Running".
  // Only the first failure line found is checked.
  auto settled = [&] {
    TWorkerStatus status = Context.GetWorkerStatus(config.Name);
    for (const std::string& line : Log.Lines()) {
      const size_t at = line.find(failed);
      if (at != std::string::npos)
        return status.Status == stError && status.StatusMessage == line.substr(at + failed.size());
    }
    if (!Log.Contains("Device " + config.Name + " initialized successfully.")) return false;
    return status.Status != stOK || status.StatusMessage == "Running";
  };
  WaitUntil(settled);
  return worker;
}

}  // namespace molvan
