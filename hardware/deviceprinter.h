#pragma once
// Receipt printers: the printer workers with their job queue, the print job
// document and its two renderings, plain text for the text printer and an
// ESC/POS byte stream for receipt printers.
//
// A job arrives as text on an HTTP connection thread (Enqueue) and waits in
// the printer's queue; the printer's own thread takes one job per pass, about
// every 110 ms, renders it and outputs it. Rendering and output run outside
// the queue lock, so a slow printer never holds up the print route.
//
// Both renderers read the job document the same way: a key read as a string
// gives "" unless its value is a JSON string, a key read as a number gives 0
// unless it is a JSON number, a presence test accepts any value, and a value
// taken as its text (job type, barcode, QR) accepts a string, an integer, a
// boolean or a fraction but fails the job when it is null, an object or an
// array. Widths count bytes.

#include <deque>
#include <mutex>
#include <string>

#include "hardware/deviceworkers.h"
#include "platform/devicefile.h"
#include "platform/exceptions.h"
#include "platform/threads.h"

DECLARE_EXCEPTION(EPrintJobError, platform::Exception);

// The plain-text rendering, every line ended by CR LF; a job that cannot be
// read gives "Error formatting job: " and the reason. Never raises.
std::string RenderText(const std::string& job, int width);

struct TEscposSettings {
  int Width = 40;
  std::string CodePage;  // "" sends no character table command
  bool SoftRender = false;  // QR codes as a raster image instead of the printer's own command
  int FeedLines = 3;
};

// The ESC/POS byte stream of a job. A job that fails part-way is logged with
// the worker's name and gives the bytes rendered up to the failure, without
// feed and cut. Never raises.
std::string RenderEscPos(const std::string& job, const TEscposSettings& settings, const std::string& workerName);

constexpr int kMaxPrinterWidth = 1000;

// A device property read as a signed 32-bit decimal number (an optional sign,
// then digits only); anything else gives def.
int ParseDecimalProperty(const std::string& text, int def);

class TQueuedPrinterThread : public TDeviceWorkerThread {
 public:
  TQueuedPrinterThread(const TDeviceConfig& config, TMolvanAppContext* context);
  ~TQueuedPrinterThread() override;

  // Any thread. Queues the job unexamined (an empty one too) and counts one
  // event. A job handed over after the worker has cleaned up is dropped.
  void Enqueue(const std::string& job);
  // Jobs waiting in the queue.
  size_t QueuedJobs() const;

 protected:
  // Takes the oldest job, prints it (a failure is logged, shown as the
  // worker's Error status until a job prints again, and the job dropped),
  // then waits 100 ms.
  void ProcessDevice() override;
  // Discards the jobs still waiting, with a warning naming their number.
  void CleanupDevice() override;
  // Renders and outputs one job. Returns "" when it printed, else why it did
  // not (the printer has logged it); may raise instead, which the queue logs.
  virtual std::string PrintJob(const std::string& job) = 0;
  // The "width" property: 40 when it is no number, at most kMaxPrinterWidth
  // (a larger one is logged and cut, so a setting cannot fill memory or disk).
  int ReadWidth() const;

 private:
  mutable platform::TCriticalSection JobLock;  // guards Jobs and JobsClosed
  std::deque<std::string> Jobs;                // oldest first
  bool JobsClosed = false;                     // set by CleanupDevice
  bool PrintFailing = false;                   // the status shows a failed job; worker thread only
};

// Writes each rendered job to a new file in a folder ("target_dir"), or into
// the log when no folder is configured.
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
