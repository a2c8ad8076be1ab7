#pragma once
// Receipt printers: the printer workers with their job queue. The print job
// document and its two renderings, plain text for the text printer and an
// ESC/POS byte stream for receipt printers, stand below them in
// deviceprinter_job.h and deviceprinter_escpos.h.
//
// A job arrives as text on an HTTP connection thread (Enqueue) and waits in
// the printer's queue; the printer's own thread takes one job per pass, about
// every 110 ms, renders it and outputs it. Rendering and output run outside
// the queue lock, so a slow printer never holds up the print route.

#include <deque>
#include <mutex>
#include <string>

#include "hardware/deviceprinter_escpos.h"
#include "hardware/deviceprinter_job.h"
#include "hardware/deviceworkers.h"
#include "platform/devicefile.h"
#include "platform/threads.h"

namespace molvan {

constexpr int kMaxPrinterWidth = 1000;

// What a printer's queue holds at most, in jobs and in job text: a printer
// that stopped taking jobs must not make the service fill memory.
constexpr size_t kMaxQueuedJobs = 1000;
constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;

enum class TEnqueueResult {
  erQueued,
  erQueueFull,   // kMaxQueuedJobs jobs wait, or the job would take the text waiting beyond kMaxQueuedBytes
  erNotRunning,  // the worker failed to start or stopped processing, or has cleaned up: nothing would print it
};

class TQueuedPrinterThread : public TDeviceWorkerThread {
 public:
  TQueuedPrinterThread(const TDeviceConfig& config, TMolvanAppContext* context);
  ~TQueuedPrinterThread() override;

  // Any thread. Queues the job unexamined (an empty one too) and counts one
  // event; when refused, queues and counts nothing. A job handed over while
  // the worker is still initialising waits for its first pass. waiting (when
  // given) gets the number of jobs waiting after the call.
  TEnqueueResult Enqueue(std::string job, size_t* waiting = nullptr);
  // Jobs waiting in the queue (not yet taken by the printer's thread), and
  // the bytes of their text.
  size_t QueuedJobs() const;
  size_t QueuedBytes() const;

 protected:
  // Takes the oldest job, prints it (a failure is logged, shown as the
  // worker's Error status until a job prints again, and the job dropped),
  // then waits 100 ms.
  void ProcessDevice() override;
  // Both close the queue: the jobs still waiting are discarded, with a
  // warning naming their number, and later ones refused.
  void CleanupDevice() override;
  void ProcessingFailed() override;
  // Renders and outputs one job. Returns "" when it printed, else why it did
  // not (the printer has logged it); may raise instead, which the queue logs.
  virtual std::string PrintJob(const std::string& job) = 0;
  // The "width" property: 40 when it is no number, at most kMaxPrinterWidth
  // (a larger one is logged and cut, so a setting cannot fill memory or disk).
  int ReadWidth() const;

 private:
  void CloseQueue();

  mutable platform::TCriticalSection JobLock;  // guards Jobs, JobBytes and JobsClosed
  std::deque<std::string> Jobs;                // oldest first
  size_t JobBytes = 0;                         // the text of Jobs
  bool JobsClosed = false;                     // set by CloseQueue
  bool PrintFailing = false;                   // the status shows a failed job; worker thread only
};

// Writes each rendered job to a new file in a folder ("target_dir"), made
// again with its parents before a job when it has gone, or into the log when
// no folder is configured.
class TDummyPrinterThread : public TQueuedPrinterThread {
 public:
  using TQueuedPrinterThread::TQueuedPrinterThread;
  ~TDummyPrinterThread() override;

 protected:
  void InitDevice() override;
  std::string PrintJob(const std::string& job) override;

 private:
  // Set by InitDevice; read on the worker thread only.
  std::string TargetDir;
  int Width = 40;
};

// Renders each job as ESC/POS commands and writes it to the device path,
// opened and closed again for every job.
class TEscposPrinterThread : public TQueuedPrinterThread {
 public:
  using TQueuedPrinterThread::TQueuedPrinterThread;
  ~TEscposPrinterThread() override;

 protected:
  void InitDevice() override;
  std::string PrintJob(const std::string& job) override;
  // Ends a write the printer is stalling, so that a stop never waits for it.
  void TerminatedSet() override;

 private:
  // Set by InitDevice; read on the worker thread only.
  std::string DevicePath;
  TEscposSettings Settings;

  std::mutex ActiveLock;  // guards ActiveDevice
  platform::TDeviceFile* ActiveDevice = nullptr;  // the device being written, not owned
};

}  // namespace molvan
