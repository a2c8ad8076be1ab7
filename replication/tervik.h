#pragma once
// The tervik program: its main body, the service definition the service host
// installs and runs, and the daemon whose start, stop and shutdown handlers
// the host calls.

#include <cstdint>
#include <functional>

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

// The unit kills the service 30 s after asking it to stop. A stop still held
// this long by a database peer that stopped answering mid-call (a call that
// even a closed attachment does not end) ends the process instead, with the
// log saying what held it. Nothing is lost: each change commits with its
// progress, and a part left in limbo is finished at the next start.
constexpr uint32_t kStopLimitMs = 22000;

// A stop or shutdown handler bounded by the stop limit: when the handler has
// not returned within limitMs, its thread is left as it is and the process
// ends with exit code 0, logging "Stop gave up after %d s: %s" with what
// still waits, then the daemon's stop line (and, for a shutdown, its
// shut-down line) as the log's last.
std::function<bool()> WithStopLimit(std::function<bool()> handler, bool shutdown,
                                    uint32_t limitMs = kStopLimitMs);

// The main body; returns the process exit code.
int TervikMain(int argc, char** argv);

}  // namespace tervik
