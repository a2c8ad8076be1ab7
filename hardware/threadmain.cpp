#include "hardware/threadmain.h"

#include <exception>
#include <functional>
#include <string>

#include "framework/logger.h"
#include "hardware/deviceprinter.h"
#include "hardware/deviceprro.h"
#include "hardware/devicescales.h"
#include "hardware/devicescanner.h"
#include "hardware/molvanconfig.h"
#include "platform/asciitext.h"
#include "platform/handover.h"

namespace molvan {

namespace {

// registrar: the name of the service's fiscal registrar once one exists ("" before).
using TWorkerFactory = std::function<std::unique_ptr<TDeviceWorkerThread>(const TDeviceConfig&, TMolvanAppContext*,
                                                                          std::string& registrar)>;

struct TFactoryRow {
  const char* Type;     // nullptr: any type
  const char* Subtype;  // nullptr: any subtype
  const char* ClassName;
  TWorkerFactory Create;
};

template <typename TWorker>
TWorkerFactory Make() {
  return [](const TDeviceConfig& config, TMolvanAppContext* context, std::string&) {
    return std::make_unique<TWorker>(config, context);
  };
}

// The signing library holds one key per process: the first fiscal registrar
// created is the service's, every later one is told its name.
std::unique_ptr<TDeviceWorkerThread> MakeFiscalRegistrar(const TDeviceConfig& config, TMolvanAppContext* context,
                                                         std::string& registrar) {
  auto worker = std::make_unique<TPrroWorkerThread>(config, context, registrar);
  if (registrar.empty()) registrar = config.Name;
  return worker;
}

// First match wins; a "scaner" or "printer" with another subtype matches no row.
const std::vector<TFactoryRow>& FactoryTable() {
  static const std::vector<TFactoryRow> table = {
      {nullptr, "redirect", "TRedirectDeviceThread", Make<TRedirectDeviceThread>()},
      {"scaner", "serial", "TSerialScannerThread", Make<TSerialScannerThread>()},
      {"scaner", "hid", "THidScannerThread", Make<THidScannerThread>()},
      {"scaner", "devfile", "THidrawScannerThread", Make<THidrawScannerThread>()},
      {"printer", "dummy", "TDummyPrinterThread", Make<TDummyPrinterThread>()},
      {"printer", "escpos", "TEscposPrinterThread", Make<TEscposPrinterThread>()},
      {"prro", nullptr, "TPrroWorkerThread", MakeFiscalRegistrar},
      {"scales", nullptr, "TScalesWorkerThread", Make<TScalesWorkerThread>()},
  };
  return table;
}

const TFactoryRow* FindRow(const std::string& type, const std::string& subtype) {
  for (const auto& row : FactoryTable()) {
    if (row.Type && !platform::AsciiSameText(row.Type, type)) continue;
    if (row.Subtype && !platform::AsciiSameText(row.Subtype, subtype)) continue;
    return &row;
  }
  return nullptr;
}

}  // namespace

std::string DeviceWorkerClassFor(const std::string& type, const std::string& subtype) {
  const TFactoryRow* row = FindRow(type, subtype);
  return row ? row->ClassName : "";
}

TDaemonWorkerThread::TDaemonWorkerThread() : platform::TThread("MainWorker") {}

TDaemonWorkerThread::~TDaemonWorkerThread() {
  Terminate();
  WaitFor();
  DeviceThreads.clear();
  Context.reset();
  AppLogger->Log(llInfo, "Main worker thread destroyed");
}

void TDaemonWorkerThread::CreateDeviceThreads() {
  const auto& devices = Config().Devices;
  std::string registrar;
  AppLogger->LogFmt(llInfo, "Found %d devices in configuration to create.", {static_cast<int>(devices.size())});
  for (const TDeviceConfig& device : devices) {
    AppLogger->LogFmt(llDebug, "Creating thread for device %s of type %s/%s",
                      {device.Name, device.DeviceType, device.Subtype});
    const TFactoryRow* row = FindRow(device.DeviceType, device.Subtype);
    if (!row) {
      AppLogger->LogFmt(llWarn, "Unknown device type/subtype combination for %s: %s/%s. Skipping.",
                        {device.Name, device.DeviceType, device.Subtype});
      continue;
    }
    std::unique_ptr<TDeviceWorkerThread> worker;
    try {
      worker = row->Create(device, Context.get(), registrar);
    } catch (const std::exception& e) {
      // A bad setting that the constructor cannot read (a vendor id that is
      // not hexadecimal): this device is left out, the others start.
      AppLogger->LogFmt(llError, "Cannot create the worker of device %s: %s", {device.Name, e.what()});
      continue;
    }
    worker->Start();
    Context->AddDevice(device.Name, worker.get());
    DeviceThreads.push_back(std::move(worker));
  }
}

void TDaemonWorkerThread::Execute() {
  AppLogger->Log(llInfo, "Starting main worker thread");
  bool running = true;
  try {
    Context = std::make_unique<TMolvanAppContext>();
    // Set once, before any worker can fire them; they reach the event socket
    // server once it is attached below.
    Context->OnChange = [this](TSharedAppContext* sender) { Forwarder.StatusChanged(sender); };
    Context->OnScan = [this](const std::string& device, const std::string& data) {
      Forwarder.Scan(device, data);
    };
    CreateDeviceThreads();

    const TMolvanConfig& config = Config();
    EventServer =
        std::make_unique<TEventSocketServer>(Context.get(), config.EventSocketHost, config.EventSocketPort,
                                             config.EventSocket, config.EventSocketPingIdle);
    EventServer->Start();
    Forwarder.Attach(EventServer.get());

    HttpServer = std::make_unique<THttpServerThread>(Context.get());
    HttpServer->Init();
    HttpServer->Start();
  } catch (const std::exception& e) {
    // What was created is still stopped in order below, before anything it
    // uses is freed.
    AppLogger->LogFmt(llError, "Main worker thread start-up failed: %s", {e.what()});
    running = false;
  }

  while (running && !Terminated()) {
    platform::CheckSynchronize(10);
    if (SleepFor(500)) break;
  }

  // Requests still waiting on an outside peer (the fiscal server) would hold
  // the API server's stop for their whole time limits.
  for (auto& device : DeviceThreads) device->CancelPendingWork();
  AppLogger->Log(llInfo, "Stopping HTTP server from main worker");
  if (HttpServer) {
    HttpServer->StopServer();
    HttpServer->WaitFor();
    HttpServer.reset();
  }
  AppLogger->Log(llInfo, "Stopping event socket server");
  // Detached first: a device worker that reports a change or a scan from now
  // on reaches no server, and none is still inside one when it is freed.
  Forwarder.Detach();
  if (EventServer) {
    EventServer->Terminate();
    EventServer->WaitFor();
    EventServer.reset();
  }
  AppLogger->Log(llInfo, "Terminating all device threads...");
  for (auto& worker : DeviceThreads) worker->Terminate();
  AppLogger->Log(llInfo, "Waiting for all device threads to stop...");
  for (auto& worker : DeviceThreads) worker->WaitFor();
  AppLogger->Log(llInfo, "Freeing device thread objects...");
  DeviceThreads.clear();
  AppLogger->Log(llInfo, "Main worker thread terminated cleanly.");
}

}  // namespace molvan
