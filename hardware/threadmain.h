#pragma once
// The hardware service's main worker thread: creates the context, one worker
// per configured device (the device factory), the event socket server and
// the API thread, in that order; idles while the service runs; stops and
// frees them in the order API thread, event socket server, device workers.
// Its destructor frees the context after all of them; only the event
// forwarder, which the context's callbacks point at, outlives it.

#include <memory>
#include <vector>

#include "hardware/deviceworkers.h"
#include "hardware/eventsocket.h"
#include "hardware/molvancontext.h"
#include "hardware/threadapi.h"
#include "platform/threads.h"

namespace molvan {

class TDaemonWorkerThread : public platform::TThread {
 public:
  TDaemonWorkerThread();
  // Waits for the thread, frees any device worker left (none after a run),
  // then the context: nothing uses it any more.
  ~TDaemonWorkerThread() override;

 protected:
  void Execute() override;

 private:
  // One worker per configured device, in configuration order, each started
  // and registered in the context. A device whose type matches no row, or
  // whose worker cannot be constructed, is logged and skipped; a worker
  // whose thread cannot start fails the start-up (the ordered stop follows).
  void CreateDeviceThreads();

  // Declared first so that it outlives everything that may call it.
  TEventForwarder Forwarder;
  std::unique_ptr<TMolvanAppContext> Context;
  std::unique_ptr<THttpServerThread> HttpServer;
  std::unique_ptr<TEventSocketServer> EventServer;
  std::vector<std::unique_ptr<TDeviceWorkerThread>> DeviceThreads;
};

// The worker class the device factory picks for a type and subtype (ASCII
// case-insensitive, whole words, first matching row), as its class name;
// "" when no row matches.
std::string DeviceWorkerClassFor(const std::string& type, const std::string& subtype);

}  // namespace molvan
