#pragma once
// The molvan program: its main body, the service definition the service host
// installs and runs, and the daemon whose start, stop and shutdown handlers
// the host calls.

#include "framework/servicestartup.h"
#include "platform/servicehost.h"

namespace molvan {

// The daemon: owns the main worker (TDaemonWorkerThread) while the service runs.
class TMolvanDaemon : public TServiceDaemon {
 public:
  TMolvanDaemon();
};

// Declares the "molvan" service and binds its handlers to a daemon.
class TMolvanDaemonMapper {
 public:
  // The daemon is not owned and must outlive the mapper's definition.
  explicit TMolvanDaemonMapper(TMolvanDaemon& daemon);

  const platform::TServiceDefinition& Definition() const { return Definition_; }

 private:
  platform::TServiceDefinition Definition_;
};

// The main body; returns the process exit code.
int MolvanMain(int argc, char** argv);

}  // namespace molvan
