#pragma once
// A hand-over queue: a thread hands a call over to be run on a draining
// thread (the main worker or the API thread) and waits until it has run; an
// exception raised by the call is rethrown to the waiting caller.
//
// Components take the queue they use. The process has one, which the
// services' main and API threads drain; the free functions below work on it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class THandOverQueue {
 public:
  THandOverQueue() = default;
  THandOverQueue(const THandOverQueue&) = delete;
  THandOverQueue& operator=(const THandOverQueue&) = delete;

  // Queues the call, signals the draining threads and waits until it has
  // run. Runs the call directly when the queue is closed or when the caller
  // is itself draining this queue.
  void Synchronize(std::function<void()> call);
  // Waits up to timeoutMs for work, then runs every call queued so far in
  // the order queued. Returns true when at least one call ran.
  bool CheckSynchronize(uint32_t timeoutMs = 0);
  // Closed at shutdown: queued calls are run or released and later calls run
  // on their own thread, so that no thread blocks forever on a queue nobody
  // drains.
  void Close();
  // Opens the queue again (a service started again in the same process).
  void Open();

 private:
  struct TPendingCall;
  void RunAndRelease(std::deque<std::shared_ptr<TPendingCall>>& batch);

  std::mutex lock_;                     // guards queue_, closed_ and every TPendingCall's done
  std::condition_variable workWaiting_;  // signalled when a call is appended
  std::condition_variable callDone_;     // signalled when a call has run
  std::deque<std::shared_ptr<TPendingCall>> queue_;
  bool closed_ = false;
};

// The process's queue, drained by the services' main and API threads.
THandOverQueue& ProcessHandOverQueue();

// The same operations on the process's queue.
void Synchronize(std::function<void()> call);
bool CheckSynchronize(uint32_t timeoutMs = 0);
void CloseSynchronize();
void OpenSynchronize();

}  // namespace platform
