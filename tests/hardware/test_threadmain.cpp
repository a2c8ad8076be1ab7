// The device factory's table: the first matching row picks the worker class,
// words compared ASCII case-insensitively and whole; and a start-up in which
// a thread cannot start, which ends in the ordered stop.

#include "hardware/threadmain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/logcapture.h"
#include "common/rawhttp.h"
#include "hardware/testutil_molvanservice.h"
#include "platform/threads.h"

namespace molvan {

namespace {

// One row of the factory table: the type and subtype passed to DeviceWorkerClassFor, and the class
// name it must return.
struct TFactoryCase {
  const char* Type;
  const char* Subtype;
  const char* ClassName;  // "" when no row matches
};

class DeviceFactory : public ::testing::TestWithParam<TFactoryCase> {};

// The whole returned name is compared, so a class picked for "escpos2" or "scanner" would fail
// against the empty expectation.
TEST_P(DeviceFactory, PicksTheFirstMatchingRow) {
  EXPECT_EQ(DeviceWorkerClassFor(GetParam().Type, GetParam().Subtype), GetParam().ClassName);
}

// The rows show the rules: a "redirect" subtype picks the redirect thread whatever the type; case
// differences in either word still match ("PRRO", "ReDirect", "SCANER"); a longer word such as
// "prro2", "escpos2" or "redirects" matches nothing, nor does an unlisted subtype such as "usb".
INSTANTIATE_TEST_SUITE_P(Cases, DeviceFactory,
                         ::testing::Values(TFactoryCase{"printer", "redirect", "TRedirectDeviceThread"},
                                           TFactoryCase{"prro", "ReDirect", "TRedirectDeviceThread"},
                                           TFactoryCase{"anything", "redirect", "TRedirectDeviceThread"},
                                           TFactoryCase{"prro", "", "TPrroWorkerThread"},
                                           TFactoryCase{"PRRO", "eusign", "TPrroWorkerThread"},
                                           TFactoryCase{"prro2", "eusign", ""},
                                           TFactoryCase{"Printer", "DUMMY", "TDummyPrinterThread"},
                                           TFactoryCase{"printer", "escpos", "TEscposPrinterThread"},
                                           TFactoryCase{"printer", "escpos2", ""},
                                           TFactoryCase{"SCANER", "Serial", "TSerialScannerThread"},
                                           TFactoryCase{"scaner", "hid", "THidScannerThread"},
                                           TFactoryCase{"scaner", "devfile", "THidrawScannerThread"},
                                           TFactoryCase{"scanner", "serial", ""},
                                           TFactoryCase{"scales", "", "TScalesWorkerThread"},
                                           TFactoryCase{"Scales", "serial", "TScalesWorkerThread"},
                                           TFactoryCase{"scaner", "usb", ""},
                                           TFactoryCase{"scaner", "redirects", ""}));

// A thread that cannot start during the start-up: the main worker stops what
// it has started, in the usual order, and frees nothing still in use.
class StartFailure : public ::testing::TestWithParam<const char*> {};

// The parameter names the thread whose start is made to fail; the fault hook matches that name
// exactly.
TEST_P(StartFailure, EndsInTheOrderedStop) {
  const std::string thread = GetParam();
  TTempDir dir;
  // ProgramData points at the temporary folder, so the configuration and anything written from it
  // stay inside that folder.
  TScopedEnv programData("ProgramData", dir.Path());
  auto config = TBaseConfig::Create<TMolvanConfig>("molvan.yaml");
  config->Port = FindFreePort();
  config->EventSocketPort = FindFreePort();
  // All three cases expect Remote1 to have been stopped, so both devices are started before the
  // event socket and HTTP threads.
  config->Devices = {Device("Remote1", "printer", "redirect", {{"redirect_url", "http://10.0.0.1:1"}}),
                     Device("Remote2", "scales", "redirect", {{"redirect_url", "http://10.0.0.2:1"}})};
  SetConfigInstance(std::move(config));
  // The lambda captures thread by reference, so the hook is cleared below, before thread goes out
  // of scope.
  platform::SetThreadStartFault([&](const std::string& name) { return name == thread; });
  // The capture begins before Start, so no start-up line is missed.
  TLogCapture log;
  auto worker = std::make_unique<TDaemonWorkerThread>();
  worker->Start();
  // This is the last line of the worker's own stop; only then is the hook cleared and the worker
  // destroyed, which logs "Main worker thread destroyed".
  EXPECT_TRUE(log.WaitFor("Main worker thread terminated cleanly."));
  platform::SetThreadStartFault(nullptr);
  worker.reset();
  // The global configuration is cleared, so later tests start without it.
  SetConfigInstance(nullptr);

  EXPECT_TRUE(log.Contains("[ERROR] Main worker thread start-up failed: Cannot start thread: " + thread));
  const std::vector<std::string> order = {
      "Stopping HTTP server from main worker", "Stopping event socket server",
      "Terminating all device threads...",     "Waiting for all device threads to stop...",
      "Freeing device thread objects...",      "Main worker thread terminated cleanly.",
      "Main worker thread destroyed"};
  const auto messages = log.Messages();
  // at counts the expected lines found so far; each log line can advance it by at most one, so
  // they must appear in this order, with other lines allowed in between.
  size_t at = 0;
  for (const auto& line : messages)
    if (at < order.size() && line.find(order[at]) != std::string::npos) ++at;
  // On failure at is below order.size(), so order[at] is the first line not found; std::min keeps
  // the index in range.
  EXPECT_EQ(at, order.size()) << "stop lines out of order; the first missing: "
                              << order[std::min(at, order.size() - 1)];
  // The device started before the failure ran and was stopped.
  EXPECT_TRUE(log.Contains("Device thread shutting down for Remote1."));
}

INSTANTIATE_TEST_SUITE_P(Threads, StartFailure,
                         ::testing::Values("device Remote2", "EventSocketServer", "HttpServerThread"),
                         [](const auto& info) {
                           // Spaces become underscores because test names allow only letters,
                           // digits and underscores; "device Remote2" becomes "device_Remote2".
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace

}  // namespace molvan
