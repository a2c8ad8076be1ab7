#include "platform/handover.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace platform {

namespace {

struct TPendingCall {
  std::function<void()> call;
  std::exception_ptr error;
  bool done = false;
};

std::mutex queueLock;                 // guards queue, closed and every TPendingCall.done
std::condition_variable workWaiting;  // signalled when a call is appended
std::condition_variable callDone;     // signalled when a call has run
std::deque<std::shared_ptr<TPendingCall>> queue;
bool closed = false;
thread_local int drainingDepth = 0;

void RunCall(TPendingCall& pending) {
  try {
    pending.call();
  } catch (...) {
    pending.error = std::current_exception();
  }
}

}  // namespace

void Synchronize(std::function<void()> call) {
  auto pending = std::make_shared<TPendingCall>();
  pending->call = std::move(call);
  {
    std::unique_lock<std::mutex> lock(queueLock);
    if (!closed && drainingDepth == 0) {
      queue.push_back(pending);
      workWaiting.notify_all();
      callDone.wait(lock, [&] { return pending->done; });
      if (pending->error) std::rethrow_exception(pending->error);
      return;
    }
  }
  pending->call();
}

bool CheckSynchronize(uint32_t timeoutMs) {
  std::deque<std::shared_ptr<TPendingCall>> batch;
  {
    std::unique_lock<std::mutex> lock(queueLock);
    if (queue.empty() && timeoutMs > 0)
      workWaiting.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !queue.empty(); });
    batch.swap(queue);
  }
  if (batch.empty()) return false;
  ++drainingDepth;
  for (auto& pending : batch) {
    RunCall(*pending);
    std::lock_guard<std::mutex> guard(queueLock);
    pending->done = true;
  }
  --drainingDepth;
  callDone.notify_all();
  return true;
}

void CloseSynchronize() {
  std::deque<std::shared_ptr<TPendingCall>> batch;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    closed = true;
    batch.swap(queue);
  }
  // Calls already waiting are run here rather than dropped: their callers wait for them.
  for (auto& pending : batch) {
    RunCall(*pending);
    std::lock_guard<std::mutex> guard(queueLock);
    pending->done = true;
  }
  callDone.notify_all();
  workWaiting.notify_all();
}

void OpenSynchronize() {
  std::lock_guard<std::mutex> guard(queueLock);
  closed = false;
}

}  // namespace platform
