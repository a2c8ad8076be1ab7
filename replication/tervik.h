#pragma once
// The tervik program: its main body, the service definition the service host
// installs and runs, and the daemon whose start, stop and shutdown handlers
// the host calls.

#include "framework/servicestartup.h"
#include "platform/servicehost.h"

namespace tervik {

// The daemon: owns the main worker (TDaemonWorkerThread) while the service runs.
class TTervikDaemon : public TServiceDaemon {
 public:
  TTervikDaemon();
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

}  // namespace tervik
