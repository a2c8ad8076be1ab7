/*
 * Tests the shared application context: the per-worker status records it keeps, the status JSON it
 * renders from them, and its change and scan callbacks, plus the free status helpers. The fixture
 * replaces the platform clock with one that moves ten seconds forward on every reading. Each
 * timestamp in the output therefore shows how many clock readings came before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/appcontext.h"

using platform::TDateTime;

namespace {

class AppContextTest : public ::testing::Test {
 protected:
  // 2024-05-06 07:08:09 and ten seconds later for every further reading.
  void SetUp() override {
    // TDateTime counts days, so 10/86400 of a day is ten seconds per call. ticks is atomic because
    // the clock can also be read from the reader thread in CallbacksFireOutsideTheLock.
    platform::SetClock([this] { return base + (ticks++) * (10.0 / 86400.0); });
  }
  // Clears the clock hook so later tests do not see the fake clock.
  void TearDown() override { platform::SetClock(nullptr); }
  TDateTime base = platform::EncodeDateTime({2024, 5, 6, 7, 8, 9, 0});
  std::atomic<int> ticks{0};
};

// Trace of the readings: construction reads the clock for startup (+0 s), the two SetWorkerStatus
// calls and AddWorkerEvents read it (+10, +20, +30 s), and GetStatusJson reads it for
// currentTimestamp (+40 s). The SetWorkerDetails calls read no time, since no tick is skipped.
TEST_F(AppContextTest, StatusDocumentExactBytes) {
  TSharedAppContext context;                                          // startup 07:08:09
  context.SetWorkerStatus("DBWorker", stOK, "Listening for events");  // 07:08:19
  context.AddWorkerEvents("DBWorker", 3);                             // 07:08:29
  context.SetWorkerDetails("DBWorker", R"({"queue":[1,2]})");
  // This text is not complete JSON, so "Broken" has no "details" key. The record is created here,
  // which places it second in the workers list, in creation order.
  context.SetWorkerDetails("Broken", R"({"a":1)");
  context.SetWorkerStatus("Broken", stError, "");  // 07:08:39
  EXPECT_EQ(
      "{ \"startupTimestamp\" : \"2024-05-06 07:08:09\", \"currentTimestamp\" : \"2024-05-06 07:08:49\", "
      "\"workers\" : [{ \"workerName\" : \"DBWorker\", \"status\" : \"OK\", \"statusMessage\" : \"Listening "
      "for "
      "events\", \"device\" : \"\", \"deviceType\" : \"\", \"deviceSubtype\" : \"\", \"lastActivity\" : "
      "\"2024-05-06 07:08:19\", \"totalEvents\" : 3, \"lastEventTimestamp\" : \"2024-05-06 07:08:29\", "
      "\"details\" : { \"queue\" : [1, 2] } }, { \"workerName\" : \"Broken\", \"status\" : \"Error\", "
      "\"statusMessage\" : \"\", \"device\" : \"\", \"deviceType\" : \"\", \"deviceSubtype\" : \"\", "
      "\"lastActivity\" : \"2024-05-06 07:08:39\", \"totalEvents\" : 0, \"lastEventTimestamp\" : \"n/a\" }] "
      "}",
      context.GetStatusJson().ToString());
}

TEST_F(AppContextTest, RecordRules) {
  TSharedAppContext context;
  context.SetWorkerStatus("w", stOK, "fine");
  // An empty message keeps the previous message; only the status changes.
  context.SetWorkerStatus("w", stError, "");
  EXPECT_EQ(stError, context.GetWorkerStatus("w").Status);
  EXPECT_EQ("fine", context.GetWorkerStatus("w").StatusMessage);

  context.AddWorkerEvents("w", 5);
  TDateTime lastEvent = context.GetWorkerStatus("w").LastEventTimestamp;
  // Re-registering an existing worker resets TotalEvents to 0 but keeps the last event time. An
  // empty message keeps the old one, and the device fields are replaced.
  context.RegisterWorker("w", "/dev/ttyS0", "scanner", "serial", stWarning, "");
  TWorkerStatus w = context.GetWorkerStatus("w");
  EXPECT_EQ(0, w.TotalEvents);
  EXPECT_EQ(lastEvent, w.LastEventTimestamp);
  EXPECT_EQ("fine", w.StatusMessage);
  EXPECT_EQ("serial", w.DeviceSubtype);

  // Events for an unknown name create no record, so the list still holds only "w".
  context.AddWorkerEvents("nobody", 1);
  EXPECT_EQ(0u, context.GetStatusJson().Find("workers")->Count() - 1);

  // Details for an unknown name create a record with status OK and a zero lastActivity, formatted
  // as the zero TDateTime. Valid details are re-rendered in the writer's spacing.
  context.SetWorkerDetails("fresh", "[1,\"two\"]");
  platform::TJsonValue status = context.GetStatusJson();
  const auto& fresh = status.Find("workers")->Item(1);
  EXPECT_EQ("OK", fresh.Find("status")->AsString());
  EXPECT_EQ("1899-12-30 00:00:00", fresh.Find("lastActivity")->AsString());
  EXPECT_EQ("[1, \"two\"]", fresh.Find("details")->ToString());

  // Details that only a lenient reader would accept are left out.
  for (const char* bad : {"{\"a\":1,}", "{\"a\":1,\"a\":2}", "/* c */ 1", "{\"a\":"}) {
    context.SetWorkerDetails("fresh", bad);
    EXPECT_EQ(nullptr, context.GetStatusJson().Find("workers")->Item(1).Find("details")) << bad;
  }
  // Asking for an unknown name returns a default record with an empty name and creates nothing.
  EXPECT_EQ(stOK, context.GetWorkerStatus("missing").Status);
  EXPECT_EQ("", context.GetWorkerStatus("missing").Name);
}

TEST_F(AppContextTest, CallbacksFireOutsideTheLock) {
  TSharedAppContext context;
  int changes = 0;
  std::string seenInCallback;
  // The callback reads the status from a second thread and joins it. If the context still held its
  // lock during the callback, the reader would block and the join would never return.
  context.OnChange = [&](TSharedAppContext* sender) {
    ++changes;
    // Reading back from another thread must not deadlock: the lock is free.
    std::thread reader([&] { seenInCallback = sender->GetStatusJson().ToString(); });
    reader.join();
  };
  context.SetWorkerStatus("a", stOK, "x");
  context.SetWorkerDetails("a", "1");
  context.RegisterWorker("b", "", "", "", stOK, "");
  context.AddWorkerEvents("a", 1);  // no callback
  context.RemoveWorker("nobody");   // fires all the same
  context.RemoveWorker("b");
  // Five calls: two changes to "a", the registration and both removals. AddWorkerEvents is the
  // only call here without a callback.
  EXPECT_EQ(5, changes);
  EXPECT_NE(std::string::npos, seenInCallback.find("\"workerName\" : \"a\""));

  std::string scanned;
  // Without an OnScan handler, NotifyScan does nothing, and nothing is recorded.
  context.NotifyScan("s1", "ignored without handler");
  context.OnScan = [&](const std::string& device, const std::string& data) { scanned = device + "=" + data; };
  context.NotifyScan("s1", "4820000000001");
  EXPECT_EQ("s1=4820000000001", scanned);
}

TEST(StatusHelpers, Tables) {
  struct TTextCase {
    const char* text;
    TStatus expected;
  };
  const std::vector<TTextCase> texts = {
      {"  OK - Expires at 2025-01-01", stOK},
      {"Error: Expired", stError},
      {"Warning: Expires in 5 days", stWarning},
      {"", stUnknown},
      {"\t\r\n ", stUnknown},
      {"fine", stUnknown},
      {"okay", stOK},
      {"ERROR", stError},
  };
  // Leading whitespace is skipped and letter case ignored, and a text starting with ok, error or
  // warning gets that status ("okay" counts as OK). Whitespace only and "fine" give Unknown.
  for (const auto& c : texts) EXPECT_EQ(c.expected, StatusFromText(c.text)) << c.text;
  // Warning ranks worse than Unknown in either argument order.
  EXPECT_EQ(stWarning, WorseStatus(stWarning, stUnknown));
  EXPECT_EQ(stWarning, WorseStatus(stUnknown, stWarning));
  EXPECT_EQ(stError, WorseStatus(stOK, stError));
  // A value outside the enum ranks 0.
  EXPECT_EQ(0, SeverityRank(static_cast<TStatus>(9)));
  EXPECT_EQ("Unknown", StatusText(stUnknown));
}

}  // namespace
