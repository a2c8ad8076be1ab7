/*
 * Runs calls handed over from any thread on a thread that drains the queue, while the caller
 * blocks until its call has run. Synchronize appends a shared TPendingCall and waits on callDone_.
 * CheckSynchronize takes the whole queue under the lock and runs it outside the lock through
 * RunAndRelease, which stores each call's exception and marks it done. A thread-local list of the
 * queues being drained lets a drained call use Synchronize on the same queue without waiting on
 * itself.
 */
#include "platform/handover.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace platform {

// Shared by the waiting caller and the draining thread, so it stays alive for whichever side
// finishes last.
struct THandOverQueue::TPendingCall {
  std::function<void()> call;
  std::exception_ptr error;
  bool done = false;
};

namespace {

// The queues this thread is draining at the moment (nested drains of
// different queues are possible).
thread_local std::vector<const THandOverQueue*> drainingQueues;

bool DrainingHere(const THandOverQueue* queue) {
  return std::find(drainingQueues.begin(), drainingQueues.end(), queue) != drainingQueues.end();
}

}  // namespace

void THandOverQueue::Synchronize(std::function<void()> call) {
  auto pending = std::make_shared<TPendingCall>();
  pending->call = std::move(call);
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!closed_ && !DrainingHere(this)) {
      queue_.push_back(pending);
      workWaiting_.notify_all();
      // The wait releases the lock, which lets the drainer take the queue and later set done under
      // that same lock.
      callDone_.wait(lock, [&] { return pending->done; });
      if (pending->error) std::rethrow_exception(pending->error);
      return;
    }
  }
  pending->call();
}

void THandOverQueue::RunAndRelease(std::deque<std::shared_ptr<TPendingCall>>& batch) {
  for (auto& pending : batch) {
    try {
      pending->call();
    } catch (...) {
      pending->error = std::current_exception();
    }
    // done is set under the lock so that the waiter's predicate check cannot miss it.
    std::lock_guard<std::mutex> guard(lock_);
    pending->done = true;
  }
  callDone_.notify_all();
}

bool THandOverQueue::CheckSynchronize(uint32_t timeoutMs) {
  std::deque<std::shared_ptr<TPendingCall>> batch;
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (queue_.empty() && timeoutMs > 0)
      workWaiting_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !queue_.empty(); });
    // Calls queued after this swap wait for the next drain.
    batch.swap(queue_);
  }
  if (batch.empty()) return false;
  drainingQueues.push_back(this);
  struct TLeave {
    ~TLeave() { drainingQueues.pop_back(); }
  } leave;
  RunAndRelease(batch);
  return true;
}

void THandOverQueue::Close() {
  std::deque<std::shared_ptr<TPendingCall>> batch;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    batch.swap(queue_);
  }
  // Calls already waiting are run here rather than dropped: their callers wait for them.
  RunAndRelease(batch);
  workWaiting_.notify_all();
}

void THandOverQueue::Open() {
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = false;
}

THandOverQueue& ProcessHandOverQueue() {
  static THandOverQueue queue;
  return queue;
}

void Synchronize(std::function<void()> call) {
  ProcessHandOverQueue().Synchronize(std::move(call));
}

bool CheckSynchronize(uint32_t timeoutMs) {
  return ProcessHandOverQueue().CheckSynchronize(timeoutMs);
}

void CloseSynchronize() {
  ProcessHandOverQueue().Close();
}

void OpenSynchronize() {
  ProcessHandOverQueue().Open();
}

}  // namespace platform
