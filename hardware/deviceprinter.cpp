// The printer workers: the job queue, the text printer and the ESC/POS printer.

#include "hardware/deviceprinter.h"

#include <cstdio>

#include "framework/logger.h"
#include "platform/asciitext.h"
#include "platform/datetime.h"
#include "platform/folders.h"
#include "platform/format.h"

namespace molvan {

using platform::Format;

// ------------------------------------------------------------------ queue

TQueuedPrinterThread::TQueuedPrinterThread(const TDeviceConfig& config, TMolvanAppContext* context)
    : TDeviceWorkerThread(config, context) {}

TQueuedPrinterThread::~TQueuedPrinterThread() {
  Stop();
}

TEnqueueResult TQueuedPrinterThread::Enqueue(std::string job, size_t* waiting) {
  {
    std::lock_guard<platform::TCriticalSection> guard(JobLock);
    if (waiting != nullptr) *waiting = Jobs.size();
    // Decided under the lock that closes the queue: a job is either refused
    // or discarded with the others when the worker fails, never left behind.
    if (JobsClosed) return TEnqueueResult::erNotRunning;
    if (Jobs.size() >= kMaxQueuedJobs || job.size() > kMaxQueuedBytes - JobBytes)
      return TEnqueueResult::erQueueFull;
    JobBytes += job.size();
    Jobs.push_back(std::move(job));
    if (waiting != nullptr) *waiting = Jobs.size();
  }
  // The context takes its own lock; never while holding ours.
  CountEvent(1);
  return TEnqueueResult::erQueued;
}

size_t TQueuedPrinterThread::QueuedJobs() const {
  std::lock_guard<platform::TCriticalSection> guard(JobLock);
  return Jobs.size();
}

size_t TQueuedPrinterThread::QueuedBytes() const {
  std::lock_guard<platform::TCriticalSection> guard(JobLock);
  return JobBytes;
}

void TQueuedPrinterThread::ProcessDevice() {
  std::string job;
  {
    std::lock_guard<platform::TCriticalSection> guard(JobLock);
    if (!Jobs.empty()) {
      job = std::move(Jobs.front());
      Jobs.pop_front();
      JobBytes -= job.size();
    }
  }
  // An empty job is dropped silently: it has nothing to print.
  if (!job.empty()) {
    std::string failure;
    try {
      failure = PrintJob(job);
    } catch (const std::exception& e) {
      AppLogger->LogFmt(llError, "Error processing print job for %s: %s", {Name, e.what()});
      failure = e.what();
    }
    // The route has answered "Job queued" long ago: the status is where a
    // lost receipt shows.
    if (!failure.empty()) {
      Context->SetWorkerStatus(Name, stError, "Print failed: " + failure);
      PrintFailing = true;
    } else if (PrintFailing) {
      Context->SetWorkerStatus(Name, stOK, "Running");
      PrintFailing = false;
    }
  }
  SleepFor(100);
}

int TQueuedPrinterThread::ReadWidth() const {
  const int width = IntegerProperty("width", 40);
  if (width <= kMaxPrinterWidth) return width;
  AppLogger->LogFmt(llWarn, "Device %s: width value \"%s\" is above %d; using %d.",
                    {Name, GetProperty("width", "40"), kMaxPrinterWidth, kMaxPrinterWidth});
  return kMaxPrinterWidth;
}

void TQueuedPrinterThread::CloseQueue() {
  size_t discarded;
  {
    std::lock_guard<platform::TCriticalSection> guard(JobLock);
    discarded = Jobs.size();
    Jobs.clear();
    JobBytes = 0;
    JobsClosed = true;
  }
  if (discarded > 0) AppLogger->LogFmt(llWarn, "Discarded %d queued print jobs for %s", {discarded, Name});
}

void TQueuedPrinterThread::CleanupDevice() {
  CloseQueue();
  TDeviceWorkerThread::CleanupDevice();
}

void TQueuedPrinterThread::ProcessingFailed() {
  CloseQueue();
}

// ------------------------------------------------------------------ text printer

namespace {

// "yyyymmdd_hhnnss_zzz"
std::string FileTimeStamp(platform::TDateTime now) {
  platform::TDateTimeParts p = platform::DecodeDateTime(now);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d_%03d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second, p.Millisecond);
  return text;
}

// Two jobs within one millisecond must both survive, so a name already taken
// gets a number: print_..._123.txt, print_..._123_1.txt, ...
constexpr int kMaxNameAttempts = 1000;

}  // namespace

TDummyPrinterThread::~TDummyPrinterThread() {
  Stop();
}

void TDummyPrinterThread::InitDevice() {
  TargetDir = GetProperty("target_dir", "");
  // A folder that cannot be made shows up as a failure of the first job.
  if (!TargetDir.empty() && !platform::DirectoryExists(TargetDir)) platform::ForceDirectories(TargetDir);
  Width = ReadWidth();
  AppLogger->LogFmt(llDebug, "Initializing dummy printer %s. Target dir: %s, Width: %d", {Name, TargetDir, Width});
}

std::string TDummyPrinterThread::PrintJob(const std::string& job) {
  std::string text = RenderText(job, Width);
  if (TargetDir.empty()) {
    // The one record of several lines: the receipt reads as it would print.
    AppLogger->LogLines(llInfo, Format("Dummy printer %s (no target_dir):", {Name}), text);
    return "";
  }
  // The folder may have been removed while the service runs (a clean-up on
  // the till): made again, so that one deletion does not lose every later job.
  // A failure shows as the failed write below.
  if (!platform::DirectoryExists(TargetDir)) platform::ForceDirectories(TargetDir);
  const std::string base = platform::IncludeTrailingPathDelimiter(TargetDir) + "print_" + FileTimeStamp(platform::Now());
  const std::string content = platform::WithCrLf(text);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string fileName = attempt == 0 ? base + ".txt" : Format("%s_%d.txt", {base, attempt});
    if (platform::WriteNewFile(fileName, content, 0640) == platform::TNewFileResult::nfCreated) {
      AppLogger->LogFmt(llInfo, "Dummy printer %s saved job to %s", {Name, fileName});
      return "";
    }
  }
  throw platform::EOSError("No free file name for " + base + ".txt");
}

// ------------------------------------------------------------------ ESC/POS printer

TEscposPrinterThread::~TEscposPrinterThread() {
  Stop();
}

void TEscposPrinterThread::InitDevice() {
  DevicePath = GetProperty("device", "");
  if (DevicePath.empty()) throw platform::Exception("Required property \"device\" not found in config");
  Settings.Width = ReadWidth();
  Settings.CodePage = GetProperty("codepage", "");
  // Only the exact word switches it on: "True" or "1" leave the printer's own QR command.
  Settings.SoftRender = GetProperty("softrender", "false") == "true";
  Settings.FeedLines = IntegerProperty("feed_lines", 3);
  AppLogger->LogFmt(llDebug, "Initializing ESC/POS printer %s. Device: %s, Width: %d, Codepage: %s, Softrender: %s",
                    {Name, DevicePath, Settings.Width, Settings.CodePage, Settings.SoftRender ? "true" : "false"});
}

std::string TEscposPrinterThread::PrintJob(const std::string& job) {
  const std::string bytes = RenderEscPos(job, Settings, Name);
  platform::TDeviceFile device;
  // Registered while it exists, so that TerminatedSet can end its write.
  struct TActive {
    TEscposPrinterThread& Owner;
    TActive(TEscposPrinterThread& owner, platform::TDeviceFile* device) : Owner(owner) { Set(device); }
    ~TActive() { Set(nullptr); }
    void Set(platform::TDeviceFile* device) {
      std::lock_guard<std::mutex> guard(Owner.ActiveLock);
      Owner.ActiveDevice = device;
    }
  } active(*this, &device);
  // A stop that came before the device was registered finds it here.
  if (Terminated()) device.Interrupt();
  std::string reason;
  if (device.OpenForWriting(DevicePath, reason) != platform::TDeviceOpenResult::dorOpened) {
    AppLogger->LogFmt(llError, "ESC/POS printer %s failed to open device %s", {Name, DevicePath});
    AppLogger->LogFmt(llDebug, "ESC/POS printer %s: %s", {Name, reason});
    return Format("failed to open device %s: %s", {DevicePath, reason});
  }
  platform::TDeviceWriteResult result = device.WriteAll(bytes);
  if (result.Complete) {
    AppLogger->LogFmt(llDebug, "ESC/POS printer %s sent %d bytes to %s", {Name, bytes.size(), DevicePath});
    return "";
  }
  AppLogger->LogFmt(llError, "ESC/POS printer %s wrote %d of %d bytes to %s: %s",
                    {Name, result.Written, bytes.size(), DevicePath, result.Error});
  return Format("wrote %d of %d bytes to %s: %s", {result.Written, bytes.size(), DevicePath, result.Error});
}

void TEscposPrinterThread::TerminatedSet() {
  TQueuedPrinterThread::TerminatedSet();
  std::lock_guard<std::mutex> guard(ActiveLock);
  if (ActiveDevice != nullptr) ActiveDevice->Interrupt();
}

}  // namespace molvan
