/*
 * Tests the serial scale worker in two layers: pure decoding of the two reply formats, then a
 * worker thread that talks to a fake scale over a pseudo-terminal. The worker tests cover retries
 * of bad replies, the time limit, many callers sharing one port, a port lost and reopened, open
 * failures, and how properties reach the port settings and the status JSON. Each rig creates the
 * pseudo-terminal before the worker, so the configured path exists when Start runs. A TFakeScale
 * is then attached, and the test waits for Connected before it asks for a weight.
 */
#include "hardware/devicescales.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logcapture.h"
#include "hardware/testutil_deviceconfig.h"
#include "hardware/testutil_serialdevice.h"
#include "platform/asciitext.h"
#include "platform/datetime.h"

namespace molvan {

namespace {

using TReply = TFakeScale::TReply;

// Request bytes a VTA16 reading must send; every reading case compares the fake's last request
// with it.
const std::string kVtaRequest("\x00\x00\x03", 3);
// Serves both as a decoding case and as the good reply the fake scale sends in the reading table.
const std::string kVtaReply("\x05\x04\x03\x02\x01\x00", 6);  // "012345"
// Good DigiDS reply, used in the reading table after each bad first reply; the decoding table
// shows that the header before the carriage return must match.
const std::string kDigiReply = "@B\r  1.250 ";                // "1250"

// Extra properties are appended after device, model and timeout in the order given, and that order
// reappears in the "properties" object of the status JSON.
TDeviceConfig Scale(const std::string& path, const std::string& model, const std::string& timeout,
                    TDeviceProperties extra = {}) {
  TDeviceConfig config = Device("Scale", "scales", "serial", {{"device", path}, {"model", model}, {"timeout", timeout}});
  for (const auto& [key, value] : extra) config.Properties.Add(key, value);
  return config;
}

// Members are destroyed in reverse order, so the worker goes first, then the pseudo-terminal it
// reads, then the context and the temporary directory.
struct TScaleRig {
  TTempDir dir;
  TMolvanAppContext context;
  std::unique_ptr<TPtyDevice> device;
  std::unique_ptr<TScalesWorkerThread> scale;

  TScaleRig(const std::string& model, const std::string& timeout, TDeviceProperties extra = {}) {
    device = std::make_unique<TPtyDevice>(dir.File("scale"));
    scale = std::make_unique<TScalesWorkerThread>(Scale(device->Path(), model, timeout, std::move(extra)), &context);
    // Start comes last, once the device exists at its path and the worker is registered under the
    // name its status uses.
    context.AddDevice("Scale", scale.get());
    scale->Start();
  }
  // Returns false if WaitUntil gives up; tests ASSERT on it so no reading is attempted before the
  // port is open.
  bool WaitConnected() { return WaitUntil([&] { return scale->Connected(); }); }
};

TEST(ScalesReplies, DecodeTheTwoModels) {
  struct {
    std::string Reply;
    std::string DigiDs;
  } digi[] = {
      {"@B\r  1.250 ", "1250"},        {"BB\r   0.000", "0000"},
      {"XB\r  1.250 ", "timeout"},     {"@B\r        ", ""},
      {"@B\r 1.25", "timeout"},        {"@B\r\t-0.5kg\x02 ", "negative weight"},
      {"@B\r -01.250", "negative weight"}, {"BB\r-", "timeout"},
  };
  // "@B" and "BB" headers are accepted and "XB" is not, short replies count as timeouts, a blank
  // field decodes to an empty string and a signed field to "negative weight".
  for (const auto& c : digi) EXPECT_EQ(DecodeDigiDsReply(c.Reply), c.DigiDs) << c.Reply;
  struct {
    std::string Reply;
    std::string Vta16;
  } vta[] = {
      {std::string(6, '\0'), "000000"},
      {kVtaReply, "012345"},
      {std::string("\x12\x00\x00\x00\x00\xFF", 6), "255000018"},
      {std::string(5, '\0'), "timeout"},
      {std::string(7, '\0'), "timeout"},
  };
  // Only exactly six bytes decode, so five or seven bytes give "timeout", while six zero bytes
  // give "000000" rather than an empty string.
  for (const auto& c : vta) EXPECT_EQ(DecodeVta16Reply(c.Reply), c.Vta16);
}

// Script lists the fake's replies in order, Weight is what GetWeight must return, and Requests is
// how many requests the fake must have seen, one per attempt.
struct TReadingCase {
  const char* Name;
  const char* Model;
  std::vector<TReply> Script;
  std::string Weight;
  int Requests;
};

class ScalesReading : public testing::TestWithParam<TReadingCase> {};

// A bad first reply costs one attempt; the next attempt reads the weight.
TEST_P(ScalesReading, BadRepliesAreRetried) {
  const auto& c = GetParam();
  TScaleRig rig(c.Model, "5000");
  // Model names match without regard to case, as the "vta16" and "digids" cases show.
  const bool digi = platform::AsciiSameText(c.Model, "DigiDS");
  // The second argument equals the request length for each model: one byte for DigiDS, three for
  // VTA16.
  TFakeScale fake(*rig.device, digi ? 1 : 3, c.Script);
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.scale->GetWeight(), c.Weight);
  EXPECT_EQ(fake.Requests(), c.Requests);
  EXPECT_EQ(fake.LastRequest(), digi ? std::string("\x05") : kVtaRequest);
}

// In the late cases the first reply waits 1000 ms, past the 500 ms an attempt lasts, so DigiLate
// proves that the stale "9.999" is not taken as the answer to the second request. A blank weight,
// like a negative one, is an answer and costs a single request.
INSTANTIATE_TEST_SUITE_P(
    Table, ScalesReading,
    testing::Values(
        TReadingCase{"VtaGood", "VTA16", {{kVtaReply}}, "012345", 1},
        TReadingCase{"VtaShort", "vta16", {{kVtaReply.substr(0, 5)}, {kVtaReply}}, "012345", 2},
        TReadingCase{"VtaLate", "VTA16", {{std::string(6, '\x09'), 1000}, {kVtaReply}}, "012345", 2},
        TReadingCase{"DigiGood", "DigiDS", {{kDigiReply}}, "1250", 1},
        TReadingCase{"DigiShort", "digids", {{"@B\r  1.2"}, {kDigiReply}}, "1250", 2},
        TReadingCase{"DigiLate", "DigiDS", {{"@B\r  9.999 ", 1000}, {kDigiReply}}, "1250", 2},
        TReadingCase{"DigiWrongHeader", "DigiDS", {{"XB\r  9.999 "}, {kDigiReply}}, "1250", 2},
        TReadingCase{"DigiBlankWeight", "DigiDS", {{"@B\r        "}}, "", 1},
        // A negative weight is an answer, not a failed attempt: no retry.
        TReadingCase{"DigiNegative", "DigiDS", {{"@B\r -01.250"}, {kDigiReply}}, "negative weight", 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// The limit counts whole seconds: with a scale that never answers (500 ms per
// attempt, pauses of 100 and 300 ms) attempts start at about 0, 0.6 and 1.4 s,
// so 700 ms allows two and 1100 ms three.
TEST(ScalesTimeout, CountsWholeSeconds) {
  struct {
    const char* Timeout;
    int Requests;
  } cases[] = {{"700", 2}, {"1100", 3}, {"0", 0}};
  // Each case builds a fresh rig, so request counts never carry over; a limit of "0" allows no
  // attempt, yet GetWeight still answers "timeout".
  for (const auto& c : cases) {
    TScaleRig rig("VTA16", c.Timeout);
    // The third reply field set true gives a scale that reads requests but never answers, so every
    // attempt runs its full length.
    TFakeScale fake(*rig.device, 3, {{"", 0, true}});
    ASSERT_TRUE(rig.WaitConnected());
    EXPECT_EQ(rig.scale->GetWeight(), "timeout");
    EXPECT_EQ(fake.Requests(), c.Requests) << c.Timeout;
  }
}

// Readings take turns on the port, and each waits for its turn no longer than
// its own time left: 32 callers of a silent scale (500 ms per attempt) all get
// "timeout" at their 2 s limit plus at most the attempt then in progress.
TEST(ScalesTimeout, WaitingForThePortKeepsTheLimit) {
  TScaleRig rig("VTA16", "2000");
  TFakeScale fake(*rig.device, 3, {{"", 0, true}});
  ASSERT_TRUE(rig.WaitConnected());
  // With a 2 s limit only a few attempts fit, so most of the 32 callers time out while still
  // waiting for the port, not during their own attempt.
  constexpr int kCallers = 32;
  std::vector<std::string> weights(kCallers);
  std::vector<uint64_t> took(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      const uint64_t start = platform::TickCount();
      weights[i] = rig.scale->GetWeight();
      took[i] = platform::TickCount() - start;
    });
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(weights[i], "timeout");
    // 3000 ms covers the 2000 ms limit plus one 500 ms attempt already in progress.
    EXPECT_LT(took[i], 3000u) << "caller " << i;
  }
}

// An unrecognised model sends nothing, so the fake counts zero requests while GetWeight reports
// "timeout".
TEST(ScalesTimeout, AnUnknownModelNeverAsks) {
  TScaleRig rig("Mettler", "1");
  TFakeScale fake(*rig.device, 1, {{"x"}});
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.scale->GetWeight(), "timeout");
  EXPECT_EQ(fake.Requests(), 0);
}

// The device goes away in the middle of a reading: the port is closed and the
// status says so; when the device is back under its path the worker opens it
// again and the same reading gets its weight.
TEST(ScalesConnection, ALostPortIsReopened) {
  TLogCapture log;
  TScaleRig rig("VTA16", "10000");
  // The fourth reply field set true makes the fake take the device away during the reading.
  auto fake = std::make_unique<TFakeScale>(*rig.device, 3, std::vector<TReply>{{"", 0, false, true}});
  ASSERT_TRUE(rig.WaitConnected());
  // Waiting for "Running" first ensures that the stError awaited next comes from the lost port,
  // not from start-up.
  ASSERT_TRUE(WaitUntil([&] { return rig.context.GetWorkerStatus("Scale").StatusMessage == "Running"; }));

  std::string weight;
  // GetWeight blocks across the loss and the reopening, up to the 10 s limit, so it runs on its
  // own thread while the test replaces the device.
  std::thread reading([&] { weight = rig.scale->GetWeight(); });
  ASSERT_TRUE(WaitUntil([&] { return rig.context.GetWorkerStatus("Scale").Status == stError; }));
  TWorkerStatus status = rig.context.GetWorkerStatus("Scale");
  EXPECT_EQ(status.StatusMessage, "Device lost: Input/output error");
  EXPECT_TRUE(log.Contains("[WARN ] Device Scale: serial port " + rig.device->Path() +
                           " lost: Input/output error. Reopening."));

  // The old fake goes before the replacement takes the same path, and the reading is joined only
  // afterwards, so the weight must come from the reopened port within the same GetWeight call.
  fake.reset();
  auto replacement = std::make_unique<TPtyDevice>(rig.device->Path());
  TFakeScale good(*replacement, 3, {{kVtaReply}});
  reading.join();
  EXPECT_EQ(weight, "012345");
  EXPECT_TRUE(rig.scale->Connected());
  status = rig.context.GetWorkerStatus("Scale");
  EXPECT_EQ(StatusText(status.Status), "OK");
  EXPECT_EQ(status.StatusMessage, "Running");
  // The replacement device and its fake are locals destroyed before the rig, so the worker is
  // stopped first.
  rig.scale->Stop();
}

// These workers are never added to the context, yet their status is still found under the name
// "Scale".
TEST(ScalesConnection, FailuresToOpenAndAnEmptyPath) {
  TMolvanAppContext context;
  TScalesWorkerThread missing(Scale("/nonexistent/ttyUSB7", "VTA16", "0"), &context);
  missing.Start();
  ASSERT_TRUE(WaitUntil([&] { return context.GetWorkerStatus("Scale").Status == stError; }));
  EXPECT_EQ(context.GetWorkerStatus("Scale").StatusMessage, "Failed to connect: No such file or directory");
  missing.Stop();

  // The same context and name are reused after the first worker stops; this wait passes only on
  // the error that the empty path sets.
  TScalesWorkerThread empty(Scale("", "VTA16", "0"), &context);
  empty.Start();
  ASSERT_TRUE(WaitUntil([&] { return context.GetWorkerStatus("Scale").Status == stError; }));
  EXPECT_EQ(context.GetWorkerStatus("Scale").StatusMessage, "Device path is not configured");
  // Even with no port configured, GetWeight answers "timeout" rather than failing.
  EXPECT_EQ(empty.GetWeight(), "timeout");
}

TEST(ScalesSettings, PropertiesReachThePortAndTheStatus) {
  TLogCapture log;
  TScaleRig rig("DigiDS", "abc",
                {{"baudrate", "19200"}, {"bits", "7"}, {"parity", "odd"}, {"stopbits", "3"}, {"softflow", "TRUE"}});
  ASSERT_TRUE(rig.WaitConnected());
  // A timeout that is not a number falls back to 5000 ms.
  EXPECT_EQ(rig.scale->TimeoutMs, 5000);
  // The invalid stop-bit count is warned about and replaced by one stop bit.
  EXPECT_TRUE(log.Contains("[WARN ] Device Scale: stopbits value \"3\" is not 1 or 2; using 1 stop bit."));
  termios tio{};
  ASSERT_EQ(tcgetattr(rig.device->Slave(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), (speed_t)B19200);
  // Odd parity is set and CSTOPB is clear because "3" fell back to one stop bit.
  EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB), (tcflag_t)PARODD);
  // "TRUE" is accepted for softflow and turns on XON/XOFF output flow control.
  EXPECT_NE(tio.c_iflag & IXON, 0u);
  // The raw properties stay as text (stopbits "3", timeout "abc"), followed by the effective
  // settings: parsed numbers, the parity letter and booleans.
  EXPECT_EQ(rig.scale->GetStatusJson().ToString(),
            "{ \"name\" : \"Scale\", \"type\" : \"scales\", \"subtype\" : \"serial\", \"properties\" : { "
            "\"device\" : \"" + rig.device->Path() +
                "\", \"model\" : \"DigiDS\", \"timeout\" : \"abc\", \"baudrate\" : \"19200\", \"bits\" : \"7\", "
                "\"parity\" : \"odd\", \"stopbits\" : \"3\", \"softflow\" : \"TRUE\" }, \"connected\" : true, "
                "\"model\" : \"DigiDS\", \"device\" : \"" + rig.device->Path() +
                "\", \"baudrate\" : 19200, \"bits\" : 7, \"parity\" : \"O\", \"stopbits\" : 1, \"softflow\" : true, "
                "\"hardflow\" : false }");
}

}  // namespace

}  // namespace molvan
