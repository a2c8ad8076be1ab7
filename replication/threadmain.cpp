#include "replication/threadmain.h"

#include <exception>

#include "framework/logger.h"
#include "platform/handover.h"

namespace tervik {

namespace {

// One idle pass: the 10 ms wait for handed-over calls and the 100 ms pause
// after it, spent waiting on the queue's work signal, so that a database
// alert is taken at once instead of after the pause.
constexpr uint32_t kIdlePassMs = 110;

}  // namespace

TDaemonWorkerThread::TDaemonWorkerThread() : platform::TThread("DaemonWorker") {}

TDaemonWorkerThread::~TDaemonWorkerThread() {
  Terminate();
  WaitFor();
  Context.reset();
  AppLogger->Log(llInfo, "Daemon worker thread destroyed");
}

void TDaemonWorkerThread::Execute() {
  AppLogger->Log(llInfo, "Starting worker thread");
  // A service started again in the same process finds the queue closed by
  // its previous stop.
  platform::OpenSynchronize();
  bool running = true;
  try {
    Context = std::make_unique<TSharedAppContext>();
    DBWorker = std::make_unique<TDBWorkerThread>(*Context, platform::ProcessHandOverQueue());
    DBWorker->Start();
    HttpServer = std::make_unique<THttpServerThread>(DBWorker.get(), Context.get());
    HttpServer->Init();
    HttpServer->Start();
  } catch (const std::exception& e) {
    // What was created is still stopped in order below.
    AppLogger->LogFmt(llError, "Worker thread start-up failed: %s", {e.what()});
    running = false;
  }

  while (running && !Terminated()) platform::CheckSynchronize(kIdlePassMs);

  // From here on a handed-over call runs on its own thread: the database
  // worker's event alerter must not wait for a drain that no longer happens
  // while the worker is being destroyed on this thread.
  platform::CloseSynchronize();

  // The executors stop between rows while the API thread stops, instead of
  // starting to only after it.
  if (DBWorker) DBWorker->Terminate();

  AppLogger->Log(llInfo, "Stopping HTTP server from worker thread");
  if (HttpServer) {
    HttpServer->StopServer();
    HttpServer->WaitFor();
    HttpServer.reset();
  }
  AppLogger->Log(llInfo, "Stopping DB worker thread");
  // Its destruction waits for its thread and the executors, cancelling the
  // database calls that hold them up.
  DBWorker.reset();
  AppLogger->Log(llInfo, "Worker thread terminated");
}

}  // namespace tervik
