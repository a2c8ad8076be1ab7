/*
 * Covers the thread layer. TThread starts only on Start, runs Execute on a stack of at least
 * kThreadStackSize, stops promptly on Terminate and passes escaping exceptions to the error
 * handler. TEvent is checked in auto and manual reset, and TCriticalSection as recursive.
 * Synchronize runs calls in order on the thread draining with CheckSynchronize, passes exceptions
 * back, and runs them directly once the queue is closed.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "common/wait.h"
#include "platform/datetime.h"
#include "platform/handover.h"
#include "platform/threads.h"

using namespace platform;

namespace {

class TProbeThread : public TThread {
 public:
  TProbeThread() : TThread("probe") {}
  // The destructor stops and joins the thread itself, so a failing test never leaves Execute
  // running on a destroyed object.
  ~TProbeThread() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> passes{0};
  std::atomic<size_t> stackSize{0};
  bool fail = false;

 protected:
  // The stack size is read before any failure or loop, so every test sees it.
  void Execute() override {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    stackSize = size;
    if (fail) throw std::runtime_error("boom");
    while (!Terminated()) {
      ++passes;
      // Terminate must cut this sleep short, or the prompt-stop check would wait out the whole
      // sleep.
      SleepFor(10000);
    }
  }
};

TEST(Thread, StartsOnlyWhenAskedAndStopsPromptly) {
  TProbeThread thread;
  EXPECT_FALSE(thread.Started());
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.passes.load() != 0; }));
  EXPECT_GE(thread.stackSize.load(), kThreadStackSize);
  // Terminate wakes the long SleepFor at once.
  uint64_t before = TickCount();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_LT(TickCount() - before, 2000u);
  EXPECT_TRUE(thread.Finished());
  thread.WaitFor();  // twice is harmless
}

TEST(Thread, EscapingExceptionIsReportedNotFatal) {
  std::string reported;
  SetThreadErrorHandler(
      [&](const std::string& name, const std::string& message) { reported = name + ": " + message; });
  {
    TProbeThread thread;
    thread.fail = true;
    thread.Start();
    thread.WaitFor();
  }
  SetThreadErrorHandler(nullptr);
  // The report joins the thread name, the exception's type name and its message.
  EXPECT_EQ("probe: runtime_error: boom", reported);
}

TEST(Event, AutoAndManualReset) {
  TEvent autoEvent(false, false);
  EXPECT_EQ(TWaitResult::wrTimeout, autoEvent.WaitFor(10));
  autoEvent.SetEvent();
  // With auto reset, a successful wait consumes the signal, so the next zero wait times out.
  EXPECT_EQ(TWaitResult::wrSignaled, autoEvent.WaitFor(0));
  EXPECT_EQ(TWaitResult::wrTimeout, autoEvent.WaitFor(0));

  autoEvent.SetEvent();
  EXPECT_TRUE(autoEvent.IsSet());
  EXPECT_TRUE(autoEvent.IsSet());  // asking does not clear it
  EXPECT_EQ(TWaitResult::wrSignaled, autoEvent.WaitFor(0));
  EXPECT_FALSE(autoEvent.IsSet());

  TEvent manual(true, false);
  manual.SetEvent();
  EXPECT_EQ(TWaitResult::wrSignaled, manual.WaitFor(0));
  EXPECT_EQ(TWaitResult::wrSignaled, manual.WaitFor(0));
  EXPECT_TRUE(manual.IsSet());
  manual.ResetEvent();
  EXPECT_FALSE(manual.IsSet());
  EXPECT_EQ(TWaitResult::wrTimeout, manual.WaitFor(0));
}

TEST(CriticalSection, IsRecursive) {
  TCriticalSection lock;
  lock.Enter();
  // The owning thread enters again without blocking, and each enter needs its own Leave.
  EXPECT_TRUE(lock.TryEnter());
  lock.Leave();
  lock.Leave();
}

TEST(HandOver, CallsRunOnTheDrainingThreadInOrderAndErrorsReturn) {
  // Calls queue only while the hand-over is open; this thread drains them with CheckSynchronize
  // until the caller finishes.
  OpenSynchronize();
  std::vector<int> order;
  pthread_t drainer = pthread_self();
  std::atomic<bool> ranOnDrainer{true};
  std::atomic<int> done{0};
  std::atomic<bool> errorSeen{false};
  auto caller = StartJoinableThread(
      [&] {
        for (int i = 0; i < 3; ++i)
          Synchronize([&, i] {
            order.push_back(i);
            if (!pthread_equal(pthread_self(), drainer)) ranOnDrainer = false;
          });
        try {
          Synchronize([] { throw std::runtime_error("bad"); });
        } catch (const std::runtime_error&) {
          errorSeen = true;
        }
        done = 1;
      });
  while (done.load() == 0) CheckSynchronize(50);
  pthread_join(caller, nullptr);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
  EXPECT_TRUE(ranOnDrainer.load());
  EXPECT_TRUE(errorSeen.load());
  // With the queue empty, CheckSynchronize reports that nothing ran.
  EXPECT_FALSE(CheckSynchronize(0));
}

TEST(HandOver, ClosedQueueRunsOnTheCaller) {
  std::atomic<bool> waiting{false};
  std::atomic<bool> ran{false};
  // A caller already waiting when the queue closes is released too.
  auto caller = StartJoinableThread(
      [&] {
        waiting = true;
        Synchronize([&] { ran = true; });
      });
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  // The pause lets the caller get into Synchronize before the queue closes.
  Sleep(20);
  CloseSynchronize();
  pthread_join(caller, nullptr);
  EXPECT_TRUE(ran.load());
  bool direct = false;
  Synchronize([&] { direct = true; });
  EXPECT_TRUE(direct);
  // Reopening leaves the hand-over open for later tests.
  OpenSynchronize();
}

}  // namespace
