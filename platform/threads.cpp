/*
 * Provides the thread, lock and event primitives behind threads.h on top of pthreads and
 * std::condition_variable. TThread::Start and the body-thread helpers all create threads through
 * CreateThread, which sets the stack size and honours the run-first test seam. Exceptions that
 * escape a body go to ReportThreadError, which uses the handler installed by SetThreadErrorHandler
 * and otherwise writes to stderr. TTimedLock and TEvent each pair one mutex-guarded flag with a
 * condition variable.
 */
#include "platform/threads.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/exceptions.h"

namespace platform {

namespace {

std::mutex handlerLock;  // guards errorHandler
TThreadErrorHandler errorHandler;

// The handler is copied under the lock and then called outside it, so a slow handler does not hold
// up SetThreadErrorHandler. A handler that throws falls back to stderr.
void ReportThreadError(const std::string& threadName, const std::string& message) {
  TThreadErrorHandler handler;
  {
    std::lock_guard<std::mutex> guard(handlerLock);
    handler = errorHandler;
  }
  if (handler) {
    try {
      handler(threadName, message);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "Unhandled exception in thread %s: %s\n", threadName.c_str(), message.c_str());
}

std::mutex threadStartFaultLock;  // guards threadStartFault
TThreadStartFault threadStartFault;

std::atomic<bool> startedThreadsRunFirst{false};

pthread_t CreateThread(void* (*proc)(void*), void* arg, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, proc, arg);
  pthread_attr_destroy(&attr);
  // pthread_create returns the error number itself instead of setting errno, so rc is what gets
  // passed to strerror.
  if (rc != 0) throw EOSError(std::string("Cannot start thread: ") + strerror(rc));
  // While the test seam is set, the new thread gets 50 ms to run before the starter goes on.
  if (startedThreadsRunFirst.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return handle;
}

}  // namespace

bool TTimedLock::TryEnterFor(uint32_t timeoutMs, const std::atomic<bool>& abort) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The final checks decide the result: a free lock is still refused once abort is set, and a
  // timed-out wait returns false without touching held_.
  if (!released_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !held_ || abort.load(); }) ||
      held_ || abort.load())
    return false;
  held_ = true;
  return true;
}

void TTimedLock::WakeWaiters() {
  // Taken so that a waiter between its check and its wait cannot miss the wake.
  std::lock_guard<std::mutex> guard(mutex_);
  released_.notify_all();
}

void TTimedLock::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  released_.wait(guard, [&] { return !held_; });
  held_ = true;
}

void TTimedLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
  }
  // Every waiter is notified, because waiters in TryEnterFor also return when they see abort.
  released_.notify_all();
}

TEvent::TEvent(bool manualReset, bool initialState) : manualReset_(manualReset), signaled_(initialState) {}

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    signaled_ = true;
  }
  // An auto-reset event wakes one waiter, since only one can consume the signal; a manual-reset
  // event wakes all of them.
  if (manualReset_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(mutex_);
  signaled_ = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return signaled_; };
  if (timeoutMs == INFINITE) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return TWaitResult::wrTimeout;
  }
  // Clearing happens under the lock, so of several waiters on an auto-reset event only one sees it
  // set.
  if (!manualReset_) signaled_ = false;
  return TWaitResult::wrSignaled;
}

bool TEvent::IsSet() {
  std::lock_guard<std::mutex> guard(mutex_);
  return signaled_;
}

void SetThreadErrorHandler(TThreadErrorHandler handler) {
  std::lock_guard<std::mutex> guard(handlerLock);
  errorHandler = std::move(handler);
}

TThread::TThread(std::string name) : name_(std::move(name)) {}

TThread::~TThread() {
  // Derived classes should have joined already; this only keeps a forgotten
  // thread from outliving its memory.
  if (started_.load() && !joined_.load()) {
    Terminate();
    WaitFor();
  }
}

void SetThreadStartFault(TThreadStartFault fault) {
  std::lock_guard<std::mutex> guard(threadStartFaultLock);
  threadStartFault = std::move(fault);
}

void SetStartedThreadsRunFirst(bool runFirst) {
  startedThreadsRunFirst = runFirst;
}

void TThread::Start() {
  // exchange makes a second Start a no-op, even when two threads race to call it.
  if (started_.exchange(true)) return;
  try {
    {
      std::lock_guard<std::mutex> guard(threadStartFaultLock);
      if (threadStartFault && threadStartFault(name_))
        throw EOSError("Cannot start thread: " + name_ + " (test fault)");
    }
    handle_ = CreateThread(&TThread::ThreadProc, this, false);
  } catch (...) {
    started_ = false;
    // A failed start leaves Started false and Finished true, so WaitFor and the destructor do not
    // join a thread that never ran.
    finished_ = true;
    throw;
  }
}

void* TThread::ThreadProc(void* self) {
  auto* thread = static_cast<TThread*>(self);
  try {
    // No exception may leave the pthread start routine, so every kind is caught and reported here.
    thread->Execute();
  } catch (const std::exception& e) {
    ReportThreadError(thread->name_, ExceptionClassName(e) + ": " + e.what());
  } catch (...) {
    ReportThreadError(thread->name_, "unknown exception");
  }
  thread->finished_ = true;
  return nullptr;
}

void TThread::Terminate() {
  terminated_ = true;
  wake_.SetEvent();
  TerminatedSet();
}

void TThread::WaitFor() {
  // The lock keeps two callers from both joining the same handle; joined_ makes later calls return
  // at once.
  std::lock_guard<std::mutex> guard(joinLock_);
  if (!started_.load() || joined_.load()) return;
  if (pthread_equal(handle_, pthread_self())) return;  // a thread cannot join itself
  pthread_join(handle_, nullptr);
  joined_ = true;
}

bool TThread::SleepFor(uint32_t ms) {
  if (terminated_.load()) return true;
  // wake_ is manual-reset, so after Terminate has set it, every SleepFor returns at once.
  wake_.WaitFor(ms);
  return terminated_.load();
}

namespace {
struct TDetachedBody {
  std::function<void()> body;
};

void* DetachedProc(void* arg) {
  // The unique_ptr owns the holder from here on and deletes it when the body ends, even after an
  // exception.
  std::unique_ptr<TDetachedBody> body(static_cast<TDetachedBody*>(arg));
  try {
    body->body();
  } catch (const std::exception& e) {
    ReportThreadError("worker", ExceptionClassName(e) + ": " + e.what());
  } catch (...) {
    ReportThreadError("worker", "unknown exception");
  }
  return nullptr;
}

pthread_t StartBodyThread(std::function<void()> body, bool detached) {
  auto holder = std::make_unique<TDetachedBody>(TDetachedBody{std::move(body)});
  pthread_t handle = CreateThread(&DetachedProc, holder.get(), detached);
  // Ownership passes to the thread only once CreateThread has succeeded; if it throws, holder
  // frees the body.
  holder.release();
  return handle;
}

}  // namespace

void StartDetachedThread(std::function<void()> body) {
  StartBodyThread(std::move(body), true);
}

pthread_t StartJoinableThread(std::function<void()> body) {
  return StartBodyThread(std::move(body), false);
}

void Sleep(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform
