/*
 * Tests the printer workers: the text printer, which writes each job to a file or to the log, and
 * the ESC/POS printer, which writes bytes to a device path, here regular files and FIFOs. Most
 * tests build a TPrinterRig that registers one worker with its own context before starting it,
 * enqueue JSON jobs, then wait on captured log lines or worker status, since jobs run on the
 * worker's thread. A FIFO whose reader never reads makes the printer block inside a write, which
 * the broken-pipe, queue-limit and stop tests rely on. Service-level tests instead go through the
 * HTTP print route and the event socket.
 */
#include "hardware/deviceprinter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/logcapture.h"
#include "common/wait.h"
#include "hardware/testutil_eventclient.h"
#include "hardware/testutil_molvanservice.h"
#include "platform/base64.h"
#include "platform/datetime.h"
#include "platform/filedescriptor.h"
#include "platform/json.h"

namespace molvan {

using namespace std::literals;

namespace {

// True for any existing path, directories included.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Counts matching lines, not occurrences: a line holding the fragment twice adds 1.
size_t CountLines(const TLogCapture& log, const std::string& fragment) {
  size_t n = 0;
  for (const std::string& line : log.Messages()) n += line.find(fragment) != std::string::npos;
  return n;
}

// One printer worker of the given class, registered and started.
template <typename TPrinter>
struct TPrinterRig {
  TMolvanAppContext Context;
  std::unique_ptr<TPrinter> Worker;

  // The worker is added to the context before Start, so it is already in the status table when its
  // thread runs.
  TPrinterRig(const std::string& subtype, TDeviceProperties properties, const std::string& name = "P") {
    Worker = std::make_unique<TPrinter>(Device(name, "printer", subtype, std::move(properties)), &Context);
    Context.AddDevice(name, Worker.get());
    Worker->Start();
  }
  bool Running() {
    // False once WaitUntil gives up without seeing "Running".
    return WaitUntil([&] { return Context.GetWorkerStatus(Worker->Name).StatusMessage == "Running"; });
  }
};

const std::string kPlainJob = R"({"content":[{"name":"first","value":"1"}]})";

// ------------------------------------------------------------------ text printer

TEST(DummyPrinter, JobsInOneMillisecondAreAllSavedInArrivalOrder) {
  TTempDir dir;
  TLogCapture log;
  struct TFixedClock {
    // Every job gets the same timestamp, so the file names can only differ by the _1, _2 suffixes
    // given in arrival order.
    TFixedClock() { platform::SetClock([] { return platform::EncodeDateTime({2024, 1, 31, 14, 25, 1, 123}); }); }
    ~TFixedClock() { platform::SetClock({}); }
  } clock;
  const std::string folder = dir.File("out/nested");
  {
    TPrinterRig<TDummyPrinterThread> rig("dummy", {{"target_dir", folder}, {"width", "10"}});
    ASSERT_TRUE(rig.Running());  // events count once the worker is in the status table
    rig.Worker->Enqueue(R"({"content":[{"name":"a","value":"1"}]})");
    // Four jobs go in but only three files come out: the empty job writes nothing and the "not
    // json" job writes an error text as the third file. TotalEvents still counts all four.
    rig.Worker->Enqueue("");
    rig.Worker->Enqueue(R"({"content":[{"name":"b","value":"2"}]})");
    rig.Worker->Enqueue("not json");
    ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "saved job to") == 3; }));
    EXPECT_EQ(rig.Context.GetWorkerStatus("P").TotalEvents, 4);
    EXPECT_EQ(rig.Worker->QueuedJobs(), 0u);
  }

  // The fixed clock 2024-01-31 14:25:01.123 gives the name print_20240131_142501_123.
  const std::string base = folder + "/print_20240131_142501_123";
  EXPECT_EQ(FileText(base + ".txt"), "----------\r\na: 1\r\n----------\r\n");
  EXPECT_EQ(FileText(base + "_1.txt"), "----------\r\nb: 2\r\n----------\r\n");
  std::string error = FileText(base + "_2.txt");
  EXPECT_EQ(error.rfind("Error formatting job: ", 0), 0u) << error;
  EXPECT_EQ(error.substr(error.size() - 2), "\r\n");
  EXPECT_FALSE(FileExists(base + "_3.txt"));
  struct stat st {};
  ASSERT_EQ(stat((base + ".txt").c_str(), &st), 0);
  // The saved file's permission bits are 0640 regardless of how the folder was made.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_TRUE(log.Contains("[DEBUG] Initializing dummy printer P. Target dir: " + folder + ", Width: 10"));
  auto messages = log.Messages();
  std::vector<std::string> saved;
  for (const std::string& m : messages)
    if (m.find("saved job to") != std::string::npos) saved.push_back(m);
  EXPECT_EQ(saved, (std::vector<std::string>{"[INFO ] Dummy printer P saved job to " + base + ".txt",
                                             "[INFO ] Dummy printer P saved job to " + base + "_1.txt",
                                             "[INFO ] Dummy printer P saved job to " + base + "_2.txt"}));
  EXPECT_FALSE(log.Contains("[ERROR]"));
}

TEST(DummyPrinter, WithoutFolderTheTextGoesIntoTheLog) {
  TLogCapture log;
  TPrinterRig<TDummyPrinterThread> rig("dummy", {});
  rig.Worker->Enqueue(kPlainJob);
  ASSERT_TRUE(log.WaitFor("Dummy printer P (no target_dir):", 10000));
  ASSERT_TRUE(log.WaitFor("first: 1"));
  // The receipt reads in the log as it would print: the head, a line feed,
  // then the receipt's lines, each ended by CR LF as the log's lines are.
  const std::string rule(40, '-');
  const auto lines = log.Lines();
  const auto head = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    // Skips each line's first 23 characters and matches the rest, which holds the head, a line
    // feed and the 40-dash rule.
    return line.size() > 23 && line.substr(23) == " [INFO ] Dummy printer P (no target_dir):\n" + rule;
  });
  ASSERT_NE(head, lines.end());
  // The two lines after the head are the receipt's item and the closing rule.
  EXPECT_EQ(std::vector<std::string>(head + 1, std::min(head + 3, lines.end())),
            (std::vector<std::string>{"first: 1", rule}));
}

TEST(DummyPrinter, FailedSaveIsLoggedAndTheNextJobIsTried) {
  TTempDir dir;
  TLogCapture log;
  std::ofstream(dir.File("plainfile")) << "x";
  // A folder path under a regular file cannot be created, so every job fails to save.
  TPrinterRig<TDummyPrinterThread> rig("dummy", {{"target_dir", dir.File("plainfile/sub")}});
  ASSERT_TRUE(rig.Running());  // a text printer always starts
  rig.Worker->Enqueue(kPlainJob);
  rig.Worker->Enqueue(kPlainJob);
  // Both jobs are tried and logged, so one failure does not stop the queue; the status stays
  // stError.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "[ERROR] Error processing print job for P: ") == 2; }));
  EXPECT_EQ(rig.Context.GetWorkerStatus("P").Status, stError);
}

TEST(DummyPrinter, ADeletedFolderIsMadeAgainForTheNextJob) {
  TTempDir dir;
  TLogCapture log;
  const std::string folder = dir.File("out/receipts");
  TPrinterRig<TDummyPrinterThread> rig("dummy", {{"target_dir", folder}});
  rig.Worker->Enqueue(kPlainJob);
  ASSERT_TRUE(log.WaitFor("Dummy printer P saved job to " + folder + "/print_", 10000));
  // Removes the parent too, so the printer has to make the whole path again.
  std::filesystem::remove_all(dir.File("out"));
  rig.Worker->Enqueue(kPlainJob);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "saved job to " + folder + "/print_") == 2; }));
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    EXPECT_NE(FileText(entry.path()).find("first: 1"), std::string::npos);
  }
  // Only the second job's file exists, because the first was deleted with its folder.
  EXPECT_EQ(files, 1u);
  EXPECT_FALSE(log.Contains("[ERROR]"));
}

// A job that cannot be output turns the printer's status to Error with the
// reason, which reaches event socket clients; the route still says "Job
// queued". Once the output is there again, the next job prints and the status
// is OK "Running" again.
struct TFailedPrintCase {
  const char* Name;
  const char* Subtype;
  // Break returns properties under which output fails; Repair makes that output usable;
  // ReasonStart is the expected start of the failure text; Printed checks that output arrived
  // after the repair.
  std::function<TDeviceProperties(const TTempDir&)> Break;  // the printer's properties, the output not usable
  std::function<void(const TTempDir&)> Repair;
  std::function<std::string(const TTempDir&)> ReasonStart;
  std::function<bool(const TTempDir&)> Printed;
};

class FailedPrint : public testing::TestWithParam<TFailedPrintCase> {};

TEST_P(FailedPrint, ShowsInTheStatusUntilAJobPrints) {
  const auto& c = GetParam();
  TTempDir dir;
  TMolvanService service({[&] {
    TDeviceConfig config = Device("P", "printer", c.Subtype);
    config.Properties = c.Break(dir);
    return config;
  }()});
  TEventTestClient client(service.EventPort());
  // The first event line is a status message, read so that later reads see only changes.
  ASSERT_NE(client.ReadLine().find("\"type\" : \"status\""), std::string::npos);
  // The print route takes the job JSON Base64-encoded in "content".
  const std::string job = "{\"content\":\"" + platform::Base64Encode(kPlainJob) + "\"}";
  auto print = [&] {
    const TRawResponse answer = service.Call("POST", "/api/printer/P/print", service.WorkerKey, job);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_NE(answer.Body.find("\"Job queued\""), std::string::npos) << answer.Body;
  };
  print();
  // The route still answered 200 "Job queued"; the failure reaches clients only through the event
  // socket.
  const std::string failed = client.ReadLineWith("Print failed: ");
  EXPECT_NE(failed.find("\"statusMessage\" : \"Print failed: " + c.ReasonStart(dir)), std::string::npos)
      << failed;
  EXPECT_NE(failed.find("\"status\" : \"Error\""), std::string::npos) << failed;

  // After the repair, the next job restores the OK "Running" status.
  c.Repair(dir);
  print();
  const std::string again = client.ReadLineWith("\"statusMessage\" : \"Running\"");
  EXPECT_NE(again.find("\"status\" : \"OK\""), std::string::npos) << again;
  EXPECT_TRUE(c.Printed(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FailedPrint,
    testing::Values(
        TFailedPrintCase{"EscposDeviceMissing", "escpos",
                         [](const TTempDir& d) { return TDeviceProperties{{"device", d.File("lp0")}}; },
                         [](const TTempDir& d) { std::ofstream{d.File("lp0")}; },
                         [](const TTempDir& d) {
                           // The device file is absent, so the open fails with ENOENT's text.
                           return "failed to open device " + d.File("lp0") + ": No such file or directory";
                         },
                         [](const TTempDir& d) { return !FileText(d.File("lp0")).empty(); }},
        TFailedPrintCase{"TextFolderUnderAFile", "dummy",
                         [](const TTempDir& d) {
                           std::ofstream(d.File("plain")) << "x";
                           return TDeviceProperties{{"target_dir", d.File("plain/out")}};
                         },
                         [](const TTempDir& d) {
                           std::filesystem::remove(d.File("plain"));
                           std::filesystem::create_directories(d.File("plain/out"));
                         },
                         // as the status line writes it, quotes escaped
                         [](const TTempDir& d) { return "Cannot create file \\\"" + d.File("plain/out/print_"); },
                         [](const TTempDir& d) { return !std::filesystem::is_empty(d.File("plain/out")); }}),
    [](const auto& info) { return std::string(info.param.Name); });

// A width beyond any paper would make a job's separators fill memory and
// disk: it is cut to 1000 columns, with a warning at start.
TEST(PrinterWidth, AboveAThousandColumnsIsCut) {
  TTempDir dir;
  TLogCapture log;
  std::ofstream{dir.File("lp0")};
  // Both widths, 1000000000 and 1001, end up as 1000.
  TPrinterRig<TDummyPrinterThread> text("dummy", {{"target_dir", dir.File("out")}, {"width", "1000000000"}}, "T");
  TPrinterRig<TEscposPrinterThread> escpos("escpos", {{"device", dir.File("lp0")}, {"width", "1001"}}, "E");
  text.Worker->Enqueue(kPlainJob);
  escpos.Worker->Enqueue(kPlainJob);
  ASSERT_TRUE(log.WaitFor("Dummy printer T saved job to ", 10000));
  ASSERT_TRUE(log.WaitFor("ESC/POS printer E sent ", 10000));
  EXPECT_TRUE(log.Contains("[WARN ] Device T: width value \"1000000000\" is above 1000; using 1000."));
  EXPECT_TRUE(log.Contains("[WARN ] Device E: width value \"1001\" is above 1000; using 1000."));
  const std::string separator(1000, '-');
  std::string saved;
  // Only one job was saved, so the last file read is that job's file.
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("out"))) saved = FileText(entry.path());
  EXPECT_EQ(saved.rfind(separator + "\r\n", 0), 0u);
  // The device bytes begin with the two-byte prefix every ESC/POS job starts with, then a
  // 1000-dash separator.
  EXPECT_EQ(FileText(dir.File("lp0")).rfind("\x1B\x40" + separator + "\n", 0), 0u);
}

// ------------------------------------------------------------------ ESC/POS printer

const std::string kFeedCut = "\x1B\x64\x03\x1D\x56\x42\x00"s;

TEST(EscposPrinter, ControlBytesAndAnOversizedBarcodeNeverReachTheFifo) {
  TTempDir dir;
  TLogCapture log;
  const std::string fifo = dir.File("lp0");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader is opened non-blocking before the printer opens the FIFO, so the printer's open for
  // writing finds a reader and does not block.
  platform::TFileDescriptor reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.Valid());

  TPrinterRig<TEscposPrinterThread> rig("escpos", {{"device", fifo}});
  // The 300-byte barcode is over the 255-byte limit and is skipped. The item name carries control
  // characters that are stripped, leaving "Milk".
  rig.Worker->Enqueue(R"({"meta":{"type":"receipt"},"header":{"barcode":{"value":")" + std::string(300, '7') +
                      R"("}},"content":[{"name":"Mi\u0010\u0014\u0001lk","amount":"1","price":2,"total":2}],
                      "footer":{"total":"2.00"}})");
  ASSERT_TRUE(log.WaitFor("[DEBUG] ESC/POS printer P sent ", 10000));

  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = read(reader.Get(), buffer, sizeof buffer)) > 0) received.append(buffer, size_t(n));
  EXPECT_TRUE(log.Contains("[DEBUG] ESC/POS printer P sent " + std::to_string(received.size()) + " bytes to " + fifo));
  EXPECT_NE(received.find("\n1. Milk\n"), std::string::npos);
  // None of the control characters from the name reach the device.
  EXPECT_EQ(received.find("\x10"), std::string::npos);
  EXPECT_EQ(received.find("\x1D\x6B"), std::string::npos);
  ASSERT_GE(received.size(), kFeedCut.size());
  EXPECT_EQ(received.substr(received.size() - kFeedCut.size()), kFeedCut);
  // The rest of the receipt still prints after the skipped barcode.
  EXPECT_TRUE(log.Contains("[ERROR] ESC/POS barcode of 300 bytes for P skipped: at most 255 bytes fit"));
}

struct TPropertyCase {
  const char* name;
  TDeviceProperties properties;  // "device" is added
  std::string starts;            // the stream starts with this
  std::string contains;
  std::string ends;
};

TEST(EscposPrinter, PropertiesShapeTheStream) {
  const std::string qrJob = R"({"footer":{"qr":{"value":"12345"}}})";
  const std::string qrNative = "\x1D\x28\x6B\x08\x00\x31\x50\x30" "12345"s;
  const std::string raster = "\x1D\x76\x30\x00\x03\x00\x15\x00"s;
  // "true" turns on raster rendering but "True" does not, so the property is case-sensitive. In
  // the last case, width "abc" and an empty feed_lines fall back to the defaults: 40 dashes and
  // kFeedCut.
  TPropertyCase cases[] = {
      {"defaults", {}, "\x1B\x40" + std::string(40, '-') + "\n", qrNative, kFeedCut},
      {"soft", {{"softrender", "true"}}, "\x1B\x40", raster, kFeedCut},
      {"softCapitalT", {{"softrender", "True"}}, "\x1B\x40", qrNative, kFeedCut},
      {"codepageWidthFeed", {{"codepage", "866"}, {"width", "5"}, {"feed_lines", "0"}},
       "\x1B\x40\x1B\x74\x62-----\n", qrNative, "\x1B\x64\x00\x1D\x56\x42\x00"s},
      {"numbersNotNumbers", {{"width", "abc"}, {"feed_lines", ""}}, "\x1B\x40" + std::string(40, '-') + "\n",
       qrNative, kFeedCut},
  };
  TTempDir dir;
  TLogCapture log;
  // All rigs stay alive until the end, so every worker writes its own file at the same time; each
  // is found by its name in the log.
  std::vector<std::unique_ptr<TPrinterRig<TEscposPrinterThread>>> rigs;
  for (TPropertyCase& c : cases) {
    std::string path = dir.File(c.name);
    // Creates the empty device file before the printer starts.
    std::ofstream{path};
    // Adds to the case's own properties, which the loop takes by reference.
    c.properties.Add("device", path);
    rigs.push_back(std::make_unique<TPrinterRig<TEscposPrinterThread>>("escpos", c.properties, c.name));
    rigs.back()->Worker->Enqueue(qrJob);
  }
  for (const TPropertyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(log.WaitFor("ESC/POS printer "s + c.name + " sent ", 10000));
    std::string bytes = FileText(dir.File(c.name));
    EXPECT_EQ(bytes.rfind(c.starts, 0), 0u);
    EXPECT_NE(bytes.find(c.contains), std::string::npos);
    ASSERT_GE(bytes.size(), c.ends.size());
    EXPECT_EQ(bytes.substr(bytes.size() - c.ends.size()), c.ends);
  }
}

// Nothing would ever print for a printer that failed to start: the jobs
// handed to it while it started are discarded when it fails, and later ones
// are refused without being queued or counted, also after its clean-up.
TEST(EscposPrinter, WithoutDeviceItFailsAndRefusesJobs) {
  TLogCapture log;
  TMolvanAppContext context;
  TEscposPrinterThread printer(Device("P", "printer", "escpos", {{"device", ""}}), &context);
  context.AddDevice("P", &printer);
  // Before Start the printer still accepts jobs; both are discarded when its start fails.
  ASSERT_EQ(printer.Enqueue(kPlainJob), TEnqueueResult::erQueued);  // before its thread starts
  ASSERT_EQ(printer.Enqueue(kPlainJob), TEnqueueResult::erQueued);
  printer.Start();
  const std::string message = "Required property \"device\" not found in config";
  ASSERT_TRUE(log.WaitFor("[WARN ] Discarded 2 queued print jobs for P"));
  EXPECT_TRUE(log.Contains("[ERROR] Failed to initialize device P: " + message));
  EXPECT_EQ(context.GetWorkerStatus("P").Status, stError);
  EXPECT_EQ(context.GetWorkerStatus("P").StatusMessage, message);
  EXPECT_EQ(printer.QueuedJobs(), 0u);
  // After the failed start, new jobs are refused without being queued or counted as events.
  EXPECT_EQ(printer.Enqueue(kPlainJob), TEnqueueResult::erNotRunning);
  EXPECT_EQ(printer.QueuedJobs(), 0u);
  EXPECT_EQ(context.GetWorkerStatus("P").TotalEvents, 0);
  printer.Stop();
  // The refusal still holds after Stop, and only one "Discarded" line is ever logged.
  EXPECT_EQ(printer.Enqueue(kPlainJob), TEnqueueResult::erNotRunning);
  EXPECT_EQ(CountLines(log, "Discarded"), 1u);
}

TEST(EscposPrinter, MissingOrBusyDeviceDropsTheJobWithAnError) {
  TTempDir dir;
  TLogCapture log;
  const std::string missing = dir.File("absent"), busy = dir.File("busy");
  std::ofstream{busy};
  platform::TDeviceFile holder;
  std::string reason;
  // Holding the busy file open for writing first makes the printer's own open report the device as
  // busy.
  ASSERT_EQ(holder.OpenForWriting(busy, reason), platform::TDeviceOpenResult::dorOpened);

  TPrinterRig<TEscposPrinterThread> absentRig("escpos", {{"device", missing}}, "A");
  TPrinterRig<TEscposPrinterThread> busyRig("escpos", {{"device", busy}}, "B");
  for (int i = 0; i < 2; ++i) {
    absentRig.Worker->Enqueue(kPlainJob);
    busyRig.Worker->Enqueue(kPlainJob);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return CountLines(log, "[ERROR] ESC/POS printer A failed to open device " + missing) == 2 &&
           CountLines(log, "[ERROR] ESC/POS printer B failed to open device " + busy) == 2;
  }));
  EXPECT_EQ(absentRig.Worker->QueuedJobs(), 0u);
  // The printer does not create a missing device file.
  EXPECT_FALSE(FileExists(missing));
  // Nothing is written into the busy device.
  EXPECT_EQ(FileText(busy), "");
  EXPECT_TRUE(log.Contains("[DEBUG] ESC/POS printer B: device is busy"));
  EXPECT_EQ(absentRig.Context.GetWorkerStatus("A").StatusMessage,
            "Print failed: failed to open device " + missing + ": No such file or directory");
}

// A job whose rendering is larger than a pipe holds.
std::string LargeJob() {
  std::string job = R"({"content":[)";
  // 8000 items of about 40 characters each render to more than the 65536 bytes a Linux pipe holds
  // by default.
  for (int i = 0; i < 8000; ++i) job += std::string(i ? "," : "") + R"({"name":"item","value":"1234567890"})";
  return job + "]}";
}

// True once the reader's pipe is full, so that the printer waits for room.
bool PipeFull(int reader) {
  int pending = 0;
  // FIONREAD gives the bytes waiting in the pipe; 65536 means the printer's next write blocks.
  return ioctl(reader, FIONREAD, &pending) == 0 && pending >= 65536;
}

// The printer waits for room in the pipe when its reader goes away: the log
// line and the status give the system's reason.
TEST(EscposPrinter, AReaderLeavingDuringTheWaitIsABrokenPipe) {
  // With SIGPIPE ignored, a write to a FIFO with no reader fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);  // as the service runs
  TTempDir dir;
  TLogCapture log;
  const std::string fifo = dir.File("lp0");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  platform::TFileDescriptor reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  TPrinterRig<TEscposPrinterThread> rig("escpos", {{"device", fifo}});
  ASSERT_TRUE(rig.Running());
  rig.Worker->Enqueue(LargeJob());
  ASSERT_TRUE(WaitUntil([&] { return PipeFull(reader.Get()); }));
  // Lets the printer go from its last write into the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Closing the only reader wakes the blocked writer with EPIPE; exactly 65536 bytes had gone out
  // by then.
  reader.Reset();
  ASSERT_TRUE(log.WaitFor("[ERROR] ESC/POS printer P wrote 65536 of "));
  EXPECT_TRUE(log.Contains(" bytes to " + fifo + ": Broken pipe"));
  EXPECT_TRUE(WaitUntil([&] {
    const TWorkerStatus status = rig.Context.GetWorkerStatus("P");
    return status.Status == stError && status.StatusMessage.find(": Broken pipe") != std::string::npos;
  }));
}

// A printer that stopped reading: a FIFO whose reader never reads, and a
// first job that fills the pipe, so the printer's thread waits inside it and
// every later job waits in the queue.
struct TStalledPrinter {
  TTempDir Dir;
  std::string Fifo = Dir.File("lp0");
  platform::TFileDescriptor Reader;

  TStalledPrinter() {
    EXPECT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    // Non-blocking, so the open does not wait for the printer to open the writing end.
    Reader.Reset(open(Fifo.c_str(), O_RDONLY | O_NONBLOCK));
  }
  bool Stalled() { return WaitUntil([&] { return PipeFull(Reader.Get()); }); }
};

// Jobs waiting are bounded in number and in text: the job beyond either
// bound is refused, queues nothing and counts no event.
TEST(PrinterQueue, HoldsAtMostAThousandJobsAnd64MiB) {
  struct {
    const char* Name;
    std::string Job;
    size_t Fits;
  } cases[] = {{"small", kPlainJob, kMaxQueuedJobs}, {"large", std::string(1 << 20, 'x'), 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TStalledPrinter printer;
    TPrinterRig<TEscposPrinterThread> rig("escpos", {{"device", printer.Fifo}});
    // The first job is taken off the queue and blocks in the write, so the queue is empty when
    // filling starts.
    rig.Worker->Enqueue(LargeJob());
    ASSERT_TRUE(printer.Stalled());
    ASSERT_EQ(rig.Worker->QueuedJobs(), 0u);
    for (size_t i = 0; i < c.Fits; ++i) ASSERT_EQ(rig.Worker->Enqueue(c.Job), TEnqueueResult::erQueued) << i;
    size_t waiting = 0;
    // The refused call reports through waiting how many jobs are already queued.
    EXPECT_EQ(rig.Worker->Enqueue(c.Job, &waiting), TEnqueueResult::erQueueFull);
    EXPECT_EQ(waiting, c.Fits);
    EXPECT_EQ(rig.Worker->QueuedJobs(), c.Fits);
    EXPECT_LE(rig.Worker->QueuedBytes(), kMaxQueuedBytes);
    EXPECT_EQ(rig.Worker->QueuedBytes(), c.Fits * c.Job.size());
    // The stalled first job and each queued job count as events; the refused one does not.
    EXPECT_EQ(rig.Context.GetWorkerStatus("P").TotalEvents, int64_t(c.Fits + 1));
  }
}

// The print route answers 503 for a full queue and for a printer that did
// not start (with its status message), queueing nothing; the OpenAPI document
// names both in English and in Ukrainian.
TEST(PrinterQueue, AFullQueueOrAPrinterThatDidNotStartAnswers503) {
  TLogCapture log;
  TStalledPrinter printer;
  TMolvanService service({Device("P", "printer", "escpos", {{"device", printer.Fifo}}),
                          Device("Blind", "printer", "escpos")});
  auto post = [&](const std::string& name, const std::string& job) {
    return service.Call("POST", "/api/printer/" + name + "/print", service.WorkerKey,
                        "{\"content\":\"" + platform::Base64Encode(job) + "\"}");
  };
  ASSERT_EQ(post("P", LargeJob()).Status, 200);
  ASSERT_TRUE(printer.Stalled());
  // The first job is stalled in the write, so these fill the queue to exactly its limit.
  for (size_t i = 0; i < kMaxQueuedJobs; ++i) ASSERT_EQ(post("P", kPlainJob).Status, 200) << i;
  const TRawResponse refused = post("P", kPlainJob);
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, "{\"error\":\"Printer queue is full\"}");
  EXPECT_TRUE(log.Contains("[WARN ] Print job for P refused: the queue is full (1000 jobs waiting)"));

  // The printer without "device" has failed to start; the status document
  // counts every job it took.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Failed to initialize device Blind"); }));
  const TRawResponse notAvailable = post("Blind", kPlainJob);
  EXPECT_EQ(notAvailable.Status, 503);
  EXPECT_EQ(notAvailable.Body,
            "{\"error\":\"Printer is not available\", "
            "\"message\":\"Required property \\\"device\\\" not found in config\"}");
  const platform::TJsonValue status =
      platform::ParseJsonStrict(service.Call("GET", "/api/status", service.WorkerKey).Body);
  bool listed = false;
  // The failed printer is still listed in the status document with status Error and no events.
  for (const auto& worker : status.Find("workers")->Items()) {
    if (worker.Find("workerName")->AsString() != "Blind") continue;
    listed = true;
    EXPECT_EQ(worker.Find("status")->AsString(), "Error");
    EXPECT_EQ(worker.Find("totalEvents")->AsInteger(), 0);
  }
  EXPECT_TRUE(listed);

  // The same 503 description is checked in both languages through the Accept-Language header.
  for (const auto& [language, description] :
       {std::pair<std::string, std::string>{"en", "Service unavailable - the printer queue is full or the printer is "
                                                  "not available"},
        {"uk", "Сервіс недоступний — черга принтера заповнена або принтер недоступний"}}) {
    const TRawResponse document = RawExchange(
        service.Port(), RequestText("GET", "/api/openapi.json", service.WorkerKey, "Accept-Language: " + language + "\r\n"));
    ASSERT_EQ(document.Status, 200);
    const platform::TJsonValue openApi = platform::ParseJsonStrict(document.Body);
    const platform::TJsonValue* answer =
        openApi.Find("paths")->Find("/api/printer/{DeviceName}/print")->Find("post")->Find("responses")->Find("503");
    ASSERT_NE(answer, nullptr) << document.Body;
    EXPECT_EQ(answer->Find("description")->AsString(), description);
  }
}

TEST(EscposPrinter, StopEndsAWriteTheDeviceStalls) {
  TTempDir dir;
  TLogCapture log;
  const std::string fifo = dir.File("stalled");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened before the printer so its open does not block; it is never read, so the pipe fills.
  platform::TFileDescriptor reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // never reads
  const std::string job = LargeJob();

  TPrinterRig<TEscposPrinterThread> rig("escpos", {{"device", fifo}});
  rig.Worker->Enqueue(job);
  // The pipe is full: the printer waits for the device to take more.
  ASSERT_TRUE(WaitUntil([&] { return PipeFull(reader.Get()); }));
  // Stop breaks the blocked write; the log lines are checked right after it returns, with no wait.
  rig.Worker->Stop();
  EXPECT_TRUE(log.Contains("[ERROR] ESC/POS printer P wrote 65536 of "));
  EXPECT_TRUE(log.Contains(" bytes to " + fifo + ": the write was interrupted"));
}

}  // namespace

}  // namespace molvan
