#pragma once
// The replication service's main worker thread: creates the application
// context, the database worker and the API thread, in that order, drains the
// hand-over queue while the service runs, and stops them in reverse order.

#include <memory>

#include "framework/appcontext.h"
#include "platform/threads.h"
#include "replication/threadapi.h"
#include "replication/threadsync.h"

namespace tervik {

class TDaemonWorkerThread : public platform::TThread {
 public:
  TDaemonWorkerThread();
  // Waits for the thread, then frees the context: no other thread of the
  // service uses it any more.
  ~TDaemonWorkerThread() override;

 protected:
  void Execute() override;

 private:
  std::unique_ptr<TSharedAppContext> Context;
  std::unique_ptr<THttpServerThread> HttpServer;
  std::unique_ptr<TDBWorkerThread> DBWorker;
};

}  // namespace tervik
