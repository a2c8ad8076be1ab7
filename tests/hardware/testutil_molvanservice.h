#pragma once
// The hardware service in-process for route tests: its real main worker (the
// device factory, the event socket and the API thread) on free ports, with
// the token store in a temporary folder and one token per role.

#include <memory>
#include <string>
#include <vector>

#include "common/logcapture.h"
#include "common/rawhttp.h"
#include "hardware/molvanconfig.h"
#include "hardware/testutil_deviceconfig.h"
#include "hardware/threadmain.h"

namespace molvan {

class TMolvanService {
 public:
  explicit TMolvanService(std::vector<TDeviceConfig> devices, bool eventSocket = true);
  ~TMolvanService();

  TRawResponse Call(const std::string& method, const std::string& target, const std::string& key,
                    const std::string& body = "") const;
  int Port() const { return Port_; }
  int EventPort() const { return EventPort_; }
  // The folder for files the devices write.
  std::string Folder(const std::string& name) const { return dir_.File(name); }

  std::string AdminKey, WorkerKey, ProbationerKey;

 private:
  TTempDir dir_;
  TScopedEnv programData_, localAppData_, appData_;
  int Port_ = 0;
  int EventPort_ = 0;
  std::unique_ptr<TDaemonWorkerThread> Worker;
};

}  // namespace molvan
