#pragma once
// The tervik program: its main body, the service definition the service host
// installs and runs, and the daemon whose start, stop and shutdown handlers
// the host calls.

#include <memory>

#include "platform/servicehost.h"
#include "replication/threadmain.h"

// The daemon: owns the main worker while the service runs.
class TTervikDaemon {
 public:
  TTervikDaemon() = default;
  ~TTervikDaemon();
  TTervikDaemon(const TTervikDaemon&) = delete;
  TTervikDaemon& operator=(const TTervikDaemon&) = delete;

  // Each returns whether it succeeded.
  bool Start();
  bool Stop();
  bool ShutDown();

 private:
  std::unique_ptr<TDaemonWorkerThread> Worker;  // absent while stopped
};

// Declares the "tervik" service and binds its handlers to a daemon.
class TTervikDaemonMapper {
 public:
  // The daemon is not owned and must outlive the mapper's definition.
  explicit TTervikDaemonMapper(TTervikDaemon& daemon);

  const platform::TServiceDefinition& Definition() const { return Definition_; }

 private:
  platform::TServiceDefinition Definition_;
};

// The main body; returns the process exit code.
int TervikMain(int argc, char** argv);
