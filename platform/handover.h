#pragma once
// The process-wide hand-over queue: a thread hands a call over to be run on a
// draining thread (the main worker or the API thread) and waits until it has
// run; an exception raised by the call is rethrown to the waiting caller.

#include <cstdint>
#include <functional>

namespace platform {

// Queues the call, signals the draining threads and waits until it has run.
// Runs the call directly when the queue is closed or when the caller is
// itself draining the queue.
void Synchronize(std::function<void()> call);

// Waits up to timeoutMs for work, then runs every call queued so far in the
// order queued. Returns true when at least one call ran.
bool CheckSynchronize(uint32_t timeoutMs = 0);

// Closed at shutdown: queued calls are run or released and later calls run on
// their own thread, so that no thread blocks forever on a queue nobody drains.
void CloseSynchronize();
// Opens the queue again (the tests use one process for several services).
void OpenSynchronize();

}  // namespace platform
