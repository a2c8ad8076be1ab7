/*
 * Tests the base device worker through TFakeWorker, whose init, process and cleanup hooks can each
 * be made to throw, and whose init can instead set a warning status. The parameterised life-cycle
 * test starts a worker and waits for the status each behaviour should produce. It then stops the
 * worker and checks that cleanup ran once, that the status entry is gone while the registry still
 * holds the worker, and which INFO and ERROR lines were logged. The remaining tests cover
 * registration before init, property lookup, integer parsing, status JSON, event counting, the
 * name registry and redirect entries.
 */
#include "hardware/deviceworkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/logcapture.h"
#include "common/wait.h"
#include "hardware/testutil_deviceconfig.h"

namespace molvan {

namespace {


// With every flag false the worker runs normally; each flag changes one hook only.
struct TFakeBehaviour {
  bool InitThrows = false;
  bool InitWarns = false;
  bool ProcessThrows = false;
  bool CleanupThrows = false;
};

class TFakeWorker : public TDeviceWorkerThread {
 public:
  TFakeWorker(const TDeviceConfig& config, TMolvanAppContext* context, TFakeBehaviour behaviour)
      : TDeviceWorkerThread(config, context), Behaviour(behaviour) {}
  // Stop runs here because derived members, Behaviour and the counters, are destroyed before the
  // base destructor could join the thread.
  ~TFakeWorker() override { Stop(); }

  // Atomic because the worker thread increments these while the test thread reads them.
  std::atomic<int> ProcessCalls{0};
  std::atomic<int> CleanupCalls{0};

 protected:
  void InitDevice() override {
    if (Behaviour.InitThrows) throw platform::Exception("boom");
    // The InitWarns case shows that a status set during init is kept, not overwritten with
    // "Running".
    if (Behaviour.InitWarns) Context->SetWorkerStatus(Name, stWarning, "paper low");
  }
  void ProcessDevice() override {
    ++ProcessCalls;
    // A std::runtime_error rather than platform::Exception, yet its text still reaches the status,
    // so standard exceptions are caught too.
    if (Behaviour.ProcessThrows) throw std::runtime_error("port lost");
  }
  void CleanupDevice() override {
    ++CleanupCalls;
    if (Behaviour.CleanupThrows) throw platform::Exception("close failed");
  }

 private:
  TFakeBehaviour Behaviour;
};

struct TLifeCase {
  const char* Name;
  TFakeBehaviour Behaviour;
  std::string Status;   // while running
  std::string Message;  // while running
  bool Processes;       // ProcessDevice is called
  std::string ErrorLine;  // "" when no ERROR line is expected
};

// gtest calls this to name a failing case instead of dumping its bytes.
void PrintTo(const TLifeCase& c, std::ostream* os) { *os << c.Name; }

class DeviceLifeCycle : public ::testing::TestWithParam<TLifeCase> {};

TEST_P(DeviceLifeCycle, StatusWhileRunningAndNothingLeftAfterStop) {
  const TLifeCase& c = GetParam();
  TLogCapture log;
  TMolvanAppContext context;
  int changes = 0;
  context.OnChange = [&changes](TSharedAppContext*) { ++changes; };
  auto worker = std::make_unique<TFakeWorker>(Device("X", "scaner", "fake"), &context, c.Behaviour);
  context.AddDevice("X", worker.get());
  worker->Start();

  auto statusIs = [&] {
    TWorkerStatus status = context.GetWorkerStatus("X");
    return StatusText(status.Status) == c.Status && status.StatusMessage == c.Message;
  };
  ASSERT_TRUE(WaitUntil(statusIs)) << StatusText(context.GetWorkerStatus("X").Status) << " "
                                   << context.GetWorkerStatus("X").StatusMessage;
  if (c.Processes) {
    EXPECT_TRUE(WaitUntil([&] { return worker->ProcessCalls > 0; }));
  }
  // The 50 ms pause gives a repeated step or a late status change time to show before the recheck.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(statusIs()) << "the status must stay";
  if (!c.Processes) {
    EXPECT_EQ(worker->ProcessCalls, 0);
  }
  if (c.Behaviour.ProcessThrows) {
    EXPECT_EQ(worker->ProcessCalls, 1) << "a failed step is not repeated";
  }

  worker->Stop();
  EXPECT_TRUE(worker->Finished());
  // Cleanup runs exactly once in every case, even when init threw.
  EXPECT_EQ(worker->CleanupCalls, 1);
  // Stop removes the status entry, while FindDevice below still returns the worker.
  EXPECT_EQ(context.GetStatusJson().Find("workers")->Count(), 0u);
  EXPECT_EQ(context.FindDevice("X"), worker.get()) << "the registry keeps a stopped worker";
  EXPECT_GE(changes, 3);  // registration, status, removal

  EXPECT_TRUE(log.Contains("[INFO ] Device thread starting for X"));
  EXPECT_TRUE(log.Contains("[INFO ] Device thread shutting down for X."));
  // The success line appears exactly when init did not throw.
  EXPECT_EQ(log.Contains("[INFO ] Device X initialized successfully."), !c.Behaviour.InitThrows);
  if (c.ErrorLine.empty()) {
    EXPECT_FALSE(log.Contains("[ERROR]"));
  } else {
    EXPECT_TRUE(log.Contains("[ERROR] " + c.ErrorLine)) << c.ErrorLine;
  }
}

// CleanupRaises still shows OK while running because cleanup runs only at Stop; in
// InitAndCleanupRaise cleanup runs after the failed init, so its ERROR line appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLifeCycle,
    ::testing::Values(TLifeCase{"Runs", {}, "OK", "Running", true, ""},
                      TLifeCase{"InitRaises", {.InitThrows = true}, "Error", "boom", false,
                                "Failed to initialize device X: boom"},
                      TLifeCase{"InitWarns", {.InitWarns = true}, "Warning", "paper low", true, ""},
                      TLifeCase{"ProcessRaises", {.ProcessThrows = true}, "Error", "port lost", true,
                                "Device X failed: port lost"},
                      TLifeCase{"CleanupRaises", {.CleanupThrows = true}, "OK", "Running", true,
                                "Device X cleanup failed: close failed"},
                      TLifeCase{"InitAndCleanupRaise",
                                {.InitThrows = true, .CleanupThrows = true},
                                "Error",
                                "boom",
                                false,
                                "Device X cleanup failed: close failed"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A worker that never reaches its device still registers under its name
// first, so the status shows it as initialising.
TEST(DeviceWorker, RegistersWithConnectionTypeAndSubtypeBeforeInit) {
  TMolvanAppContext context;
  // Init throws, yet the status has the device, type, subtype and a nonzero LastActivity, so
  // registration came before init.
  TFakeWorker worker(Device("S", "scaner", "fake", {{"device", "/dev/ttyS0"}}), &context, {.InitThrows = true});
  worker.Start();
  ASSERT_TRUE(WaitUntil([&] { return context.GetWorkerStatus("S").Status == stError; }));
  TWorkerStatus status = context.GetWorkerStatus("S");
  EXPECT_EQ(status.Device, "/dev/ttyS0");
  EXPECT_EQ(status.DeviceType, "scaner");
  EXPECT_EQ(status.DeviceSubtype, "fake");
  EXPECT_GT(status.LastActivity, 0);
}

TEST(DeviceWorker, PropertiesAndConnectionInfo) {
  TMolvanAppContext context;
  TFakeWorker scanner(Device("S", "scaner", "fake", {{"device", ""}, {"Baud", "9600"}}), &context, {});
  EXPECT_EQ(scanner.GetProperty("device", "N/A"), "") << "an empty value is not the default";
  EXPECT_EQ(scanner.GetProperty("baud", "none"), "none") << "keys are case-sensitive";
  EXPECT_EQ(scanner.GetProperty("Baud", "none"), "9600");
  // Connection info for this type is the "device" value, which is empty here.
  EXPECT_EQ(scanner.GetConnectionInfo(), "");

  struct {
    std::string Type;
    TDeviceProperties Properties;
    std::string Expected;
  } cases[] = {
      {"printer", {}, "N/A"},
      {"printer", {{"device", "/dev/usb/lp0"}, {"key_path", "/k"}}, "/dev/usb/lp0"},
      {"PRRO", {{"device", "/dev/x"}, {"key_path", "/keys/Key.dat"}}, "/keys/Key.dat"},
      {"prro", {{"device", "/dev/x"}}, "N/A"},
  };
  // For "PRRO" in any letter case the key_path value is shown, or "N/A" when it is missing; the
  // other type shows device, or "N/A".
  for (const auto& c : cases) {
    TFakeWorker worker(Device("W", c.Type, "fake", c.Properties), &context, {});
    EXPECT_EQ(worker.GetConnectionInfo(), c.Expected) << c.Type;
  }
}

TEST(DeviceWorker, IntegerPropertyTakesTheWholeValueAsA32BitDecimal) {
  TMolvanAppContext context;
  struct {
    std::string Value;
    int Expected;
  } cases[] = {
      {"5", 5}, {"+5", 5}, {"-5", -5}, {"", 7}, {"5x", 7}, {"++5", 7}, {"2147483648", 7},
  };
  // Only an optional single sign followed by digits within 32-bit range parses; empty text,
  // trailing text, a double sign or 2147483648 (one past INT32_MAX) give the default.
  for (const auto& c : cases) {
    TFakeWorker worker(Device("W", "printer", "fake", {{"width", c.Value}}), &context, {});
    EXPECT_EQ(worker.IntegerProperty("width", 7), c.Expected) << '"' << c.Value << '"';
  }
  TFakeWorker worker(Device("W", "printer", "fake"), &context, {});
  EXPECT_EQ(worker.IntegerProperty("width", 7), 7) << "a missing key";
}

TEST(DeviceWorker, StatusJsonHasTheRecordAndEveryPropertyAsText) {
  TMolvanAppContext context;
  TFakeWorker worker(Device("Ваги 1", "scales", "fake", {{"port", "5001"}, {"quote", "a\"b"}}), &context, {});
  // The non-ASCII name passes through unescaped, the quote is escaped, and properties stay text
  // even when numeric.
  EXPECT_EQ(worker.GetStatusJson().ToString(),
            "{ \"name\" : \"Ваги 1\", \"type\" : \"scales\", \"subtype\" : \"fake\", \"properties\" : { "
            "\"port\" : \"5001\", \"quote\" : \"a\\\"b\" } }");
}

TEST(DeviceWorker, CountEventAddsToTheRegisteredWorker) {
  TMolvanAppContext context;
  TFakeWorker worker(Device("S", "scaner", "fake"), &context, {});
  worker.Start();
  ASSERT_TRUE(WaitUntil([&] { return context.GetWorkerStatus("S").StatusMessage == "Running"; }));
  // Waiting for "Running" ensures the worker is registered; each CountEvent adds its argument, 2
  // then 3 giving 5, and sets the event timestamp.
  worker.CountEvent(2);
  worker.CountEvent(3);
  TWorkerStatus status = context.GetWorkerStatus("S");
  EXPECT_EQ(status.TotalEvents, 5);
  EXPECT_GT(status.LastEventTimestamp, 0);
}

// A second AddDevice under "Front" replaces the first, lookups are exact in case and spacing,
// FindDeviceAs returns null on a type mismatch, and each name is listed once.
TEST(MolvanContext, RegistryFindsExactNamesAndKeepsTheLastOfOneName) {
  TMolvanAppContext context;
  TFakeWorker a(Device("Front", "scaner", "fake"), &context, {});
  TFakeWorker b(Device("Front", "scaner", "fake"), &context, {});
  TFakeWorker c(Device("back", "printer", "fake"), &context, {});
  context.AddDevice("Front", &a);
  context.AddDevice("back", &c);
  context.AddDevice("Front", &b);
  EXPECT_EQ(context.FindDevice("Front"), &b);
  EXPECT_EQ(context.FindDevice("front"), nullptr);
  EXPECT_EQ(context.FindDevice("Front "), nullptr);
  EXPECT_EQ(context.FindDevice("back"), &c);
  EXPECT_EQ(context.FindDeviceAs<TRedirectDeviceThread>("back"), nullptr);
  EXPECT_EQ(context.FindDeviceAs<TFakeWorker>("back"), &c);
  EXPECT_EQ(context.DeviceNames(), (std::vector<std::string>{"Front", "back"}));
}

struct TRedirectCase {
  const char* Name;
  TDeviceProperties Properties;
  std::string Status, Message, Device, Details;
};

void PrintTo(const TRedirectCase& c, std::ostream* os) { *os << c.Name; }

class RedirectEntry : public ::testing::TestWithParam<TRedirectCase> {};

TEST_P(RedirectEntry, ShowsWhereTheDeviceIs) {
  const TRedirectCase& c = GetParam();
  TLogCapture log;
  TMolvanAppContext context;
  TDeviceConfig config = Device("R", "printer", "fake", c.Properties);
  // Subtype is set after building the config, and the status entry must show "redirect".
  config.Subtype = "redirect";
  TRedirectDeviceThread worker(config, &context);
  context.AddDevice("R", &worker);
  worker.Start();
  ASSERT_TRUE(WaitUntil([&] { return context.GetWorkerStatus("R").StatusMessage == c.Message; }));
  platform::TJsonValue status = context.GetStatusJson();
  // Item(0) is this worker's entry, the only one the context holds.
  const platform::TJsonValue& entry = status.Find("workers")->Item(0);
  EXPECT_EQ(entry.Find("status")->AsString(), c.Status);
  EXPECT_EQ(entry.Find("statusMessage")->AsString(), c.Message);
  EXPECT_EQ(entry.Find("device")->AsString(), c.Device);
  EXPECT_EQ(entry.Find("deviceSubtype")->AsString(), "redirect");
  const platform::TJsonValue* details = entry.Find("details");
  // A missing "details" field compares as an empty string.
  EXPECT_EQ(details ? details->ToString() : "", c.Details);
  auto* found = context.FindDeviceAs<TRedirectDeviceThread>("R");
  ASSERT_NE(found, nullptr);
  // RedirectUrl holds the property value, or an empty string when it is absent.
  EXPECT_EQ(found->RedirectUrl, c.Properties.Find("redirect_url") ? *c.Properties.Find("redirect_url") : "");
  if (c.Status == "Error") {
    EXPECT_TRUE(log.Contains("[ERROR] Failed to initialize device R: " + c.Message));
  }
  worker.Stop();
  EXPECT_EQ(context.GetStatusJson().Find("workers")->Count(), 0u);
}

// NoUrl shows "N/A" as its device while EmptyUrl shows the empty value, and both fail init with
// the same missing-property message.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectEntry,
    ::testing::Values(
        TRedirectCase{"UrlAndName",
                      {{"redirect_url", "http://192.168.1.7:4601"}, {"redirect_name", "Kasa 2"}},
                      "OK",
                      "Running",
                      "http://192.168.1.7:4601",
                      "{ \"redirect_url\" : \"http://192.168.1.7:4601\", \"redirect_name\" : \"Kasa 2\" }"},
        TRedirectCase{"UrlOnly",
                      {{"redirect_url", "http://h:1"}},
                      "OK",
                      "Running",
                      "http://h:1",
                      "{ \"redirect_url\" : \"http://h:1\", \"redirect_name\" : \"\" }"},
        TRedirectCase{"NoUrl",
                      {{"redirect_name", "Kasa 2"}},
                      "Error",
                      "Required property \"redirect_url\" not found in config",
                      "N/A",
                      ""},
        TRedirectCase{"EmptyUrl",
                      {{"redirect_url", ""}},
                      "Error",
                      "Required property \"redirect_url\" not found in config",
                      "",
                      ""}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

}  // namespace molvan
