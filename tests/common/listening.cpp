/*
 * Polls the API thread until it reports a nonzero listening port or has finished, then returns the
 * port, which stays 0 when the wait timed out or the thread ended first.
 */
#include "common/listening.h"

#include "common/wait.h"
#include "framework/basethreadapi.h"

int WaitUntilListening(const TBaseApiThread& api, uint32_t timeoutMs) {
  WaitUntil([&] { return api.ListeningPort() != 0 || api.Finished(); }, timeoutMs);
  return api.ListeningPort();
}
