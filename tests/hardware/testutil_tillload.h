#pragma once
// molvan as a busy till sees it: the program run as a process with a scale
// that never answers (on a pseudo-terminal), a fiscal registrar whose server
// never answers (the stand-in signing library and a silent fake server) and
// a text printer; and the load every local application puts on its API at
// once, all from 127.0.0.1: kept-alive client pools, weight readings and
// fiscal documents.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/datafolder.h"
#include "common/rawhttp.h"
#include "common/scriptedserver.h"
#include "hardware/testutil_serialdevice.h"
#include "platform/filedescriptor.h"

namespace molvan {

class TTillUnderLoad {
 public:
  TTillUnderLoad();
  // Ends the process (killed: the readings it still holds would keep a
  // stop waiting for their whole time-out) and closes every connection.
  ~TTillUnderLoad();
  TTillUnderLoad(const TTillUnderLoad&) = delete;
  TTillUnderLoad& operator=(const TTillUnderLoad&) = delete;

  // Starts the program; false when its API did not answer within 30 s.
  bool Start(const std::string& molvan);
  // Weight readings and fiscal documents sent, each on a connection of its
  // own and left waiting; returns once every one has reached its route
  // handler, false when they had not after 10 s.
  bool SendPendingRequests(int weights, int documents);
  // Kept-alive connections that have each had one answer and wait for the
  // next request; the number that got their answer.
  int OpenIdleConnections(int count);

  // From 127.0.0.1 with the worker's key.
  TRawResponse Status() const;
  TRawResponse Print() const;

  // The process's resident size in kB and its thread count.
  long ResidentKb() const;
  int Threads() const;
  std::string LogText() const { return folder_.LogText(); }
  int Port() const { return port_; }

 private:
  TDataFolder folder_;
  TPtyDevice scale_;
  TScriptedServer fiscal_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<platform::TFileDescriptor> connections_;
};

}  // namespace molvan
