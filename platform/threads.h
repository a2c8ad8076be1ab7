#pragma once
// Threads, locks and events.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace platform {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr size_t kThreadStackSize = 4 * 1024 * 1024;

// Which lock when:
// - std::mutex: a few fields held for an instant, nothing called out while
//   it is held; the default.
// - TCriticalSection: where a type's data model names a critical section
//   (the logger, the API thread, the context's status table, the event
//   socket server, a printer's job queue, the replication threads). It is
//   recursive, but only the signing library's lock relies on that: its
//   binding calls take it themselves and are made by code already holding it.
// - TTimedLock: a waiter must give up at its own time limit or on a stop (the
//   scale's port, shared by the weight requests and the worker's thread; the
//   replay's turn to purge the change log).
// - std::shared_mutex: many callers pass through at once and a rare writer
//   waits them out (the event forwarder).

// Recursive lock; usable with std::lock_guard and std::unique_lock.
class TCriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Non-recursive lock whose wait can be bounded and cut short, for callers
// that take turns on a device and must answer within their own time-out.
// Usable with std::lock_guard (an unbounded wait).
class TTimedLock {
 public:
  // Waits at most timeoutMs for the lock, and no longer once abort is set
  // (a waiter sees it when WakeWaiters is called). True when the lock is held;
  // false at the limit or once abort is set.
  bool TryEnterFor(uint32_t timeoutMs, const std::atomic<bool>& abort);
  // Call after setting the abort flag of the waiters.
  void WakeWaiters();
  void lock();
  void unlock();

 private:
  std::mutex mutex_;  // guards held_
  std::condition_variable released_;
  bool held_ = false;
};

enum class TWaitResult { wrSignaled, wrTimeout };

// Event with Windows semantics: an auto-reset event releases one waiter and
// clears itself; a manual-reset event stays set until ResetEvent.
class TEvent {
 public:
  explicit TEvent(bool manualReset = false, bool initialState = false);
  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);
  // Whether the event is set, without waiting or clearing it.
  bool IsSet();

 private:
  std::mutex mutex_;  // guards signaled_
  std::condition_variable cv_;
  bool manualReset_;
  bool signaled_;
};

// Where an exception that escapes a thread body is reported. The framework
// points it at the log; until then it goes to standard error.
using TThreadErrorHandler = std::function<void(const std::string& threadName, const std::string& message)>;
void SetThreadErrorHandler(TThreadErrorHandler handler);

// Test seam: while a fault is set, TThread::Start raises EOSError, as a
// failed thread creation does, for every thread whose name it holds for.
// Empty: threads start normally.
using TThreadStartFault = std::function<bool(const std::string& threadName)>;
void SetThreadStartFault(TThreadStartFault fault);

// Test seam: while set, every new thread is given a moment to run before
// the code that started it goes on, as it may be on a loaded machine, so
// that whatever that code still sets up after the start comes late.
void SetStartedThreadsRunFirst(bool runFirst);

// A thread class: derive, implement Execute, construct fully, then Start.
// The thread never starts from a constructor, so Execute always sees a
// complete object. Derived classes stop and join in their own destructor.
class TThread {
 public:
  explicit TThread(std::string name = "thread");
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread with a 4 MiB stack. Raises EOSError when it cannot.
  void Start();
  // Asks the thread to end: sets the flag, wakes SleepFor and calls TerminatedSet.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Waits until the thread body has returned (joins). Safe to call twice.
  void WaitFor();
  bool Started() const { return started_.load(); }
  bool Finished() const { return finished_.load(); }
  const std::string& Name() const { return name_; }

 protected:
  virtual void Execute() = 0;
  // Called by Terminate so that a thread blocked on its own events can be woken.
  virtual void TerminatedSet() {}
  // Sleeps up to ms milliseconds; returns early (true) once terminated.
  bool SleepFor(uint32_t ms);

 private:
  static void* ThreadProc(void* self);

  std::string name_;
  pthread_t handle_{};
  std::atomic<bool> started_{false};
  std::atomic<bool> joined_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::mutex joinLock_;  // serialises WaitFor callers
  TEvent wake_{true, false};
};

// Runs a function on a detached thread of its own with the standard stack
// size; nobody waits for it (short-lived helper threads).
void StartDetachedThread(std::function<void()> body);
// The same on a joinable thread: the caller joins the handle (pthread_join).
pthread_t StartJoinableThread(std::function<void()> body);

void Sleep(uint32_t ms);

}  // namespace platform
