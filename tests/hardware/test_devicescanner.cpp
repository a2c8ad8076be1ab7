/*
 * Tests the barcode scanner workers: the keyboard-report decoder and its splitting of transfers, a
 * serial scanner read through a pseudo-terminal, a HID scanner driven by a fake USB layer, and the
 * idle hidraw worker. Both rigs wire the context's OnScan callback into a TScanLog, so tests can
 * wait for codes in arrival order. The serial tests follow a device as it appears, disconnects, is
 * replaced or keeps failing, and check the log lines and status each change produces. The HID
 * tests script opens, claims and read failures through TFakeUsb steps.
 */
#include "hardware/devicescanner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/logcapture.h"
#include "hardware/devicescales.h"
#include "hardware/testutil_deviceconfig.h"
#include "hardware/testutil_serialdevice.h"
#include "hardware/testutil_usb.h"
#include "platform/exceptions.h"
#include "platform/folders.h"

namespace molvan {

namespace {


// Each matching line counts once however often the fragment occurs in it, so tests can assert that
// a warning appeared exactly N times.
size_t CountLines(const TLogCapture& log, const std::string& fragment) {
  size_t n = 0;
  for (const std::string& line : log.Messages()) n += line.find(fragment) != std::string::npos;
  return n;
}

// The loop variable is int so that last = 0xFF ends the loop instead of wrapping a uint8_t counter
// back to 0.
std::string Keys(uint8_t first, uint8_t last) {
  std::string keys;
  for (int k = first; k <= last; ++k) keys += static_cast<char>(k);
  return keys;
}

// Only modifier bits 0x02 and 0x20 (the two shift cases) select the shifted table, 0x45 shows that
// other bits change nothing, and keypad keys read the same with or without shift.
TEST(KeyboardReport, DecodesByTheKeyTables) {
  struct {
    const char* Name;
    uint8_t Modifiers;
    std::string Keys;
    std::string Text;
  } cases[] = {
      {"letters", 0x00, "\x04\x05\x06", "abc"},
      {"left shift", 0x02, "\x04", "A"},
      {"right shift", 0x20, "\x04\x1D", "AZ"},
      {"other modifiers ignored", 0x45, "\x04", "a"},
      {"unshifted table", 0x00, Keys(0x04, 0x43),
       "abcdefghijklmnopqrstuvwxyz1234567890\r\x1B\b\t -=[]\\#;'`,./"},
      {"shifted table", 0x02, Keys(0x04, 0x43),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()\r\x1B\b\t _+{}|~:\"~<>?"},
      {"keypad", 0x00, Keys(0x54, 0x63), "/*-+\r1234567890."},
      {"keypad with shift", 0x22, Keys(0x54, 0x63), "/*-+\r1234567890."},
      {"keys without characters", 0x00, Keys(0x01, 0x03) + Keys(0x44, 0x53) + Keys(0x64, 0xFF), ""},
      {"zeros skipped, byte 1 ignored", 0x00, std::string("\x00\x59\x00\x5A", 4), "12"},
  };
  for (const auto& c : cases) {
    // Each report is the modifier byte, a second byte the decoder skips (here "\x07"), then the
    // key bytes, any of which may be zero and is passed over.
    std::string report = std::string(1, static_cast<char>(c.Modifiers)) + "\x07" + c.Keys;
    EXPECT_EQ(DecodeKeyboardReport(report), c.Text) << c.Name;
  }
  // A report with nothing after its two leading bytes decodes to an empty string.
  EXPECT_EQ(DecodeKeyboardReport(std::string("\x02\x00", 2)), "");
}

// A transfer may hold several reports: each packet-size piece is one report
// with its own modifier byte.
TEST(KeyboardReport, TheDecoderSplitsATransferIntoPacketSizeReports) {
  // Sixteen 8-byte reports: shifted "a", six key/release pairs, an Enter and a release, then one
  // report that holds a key and Enter together.
  std::string transfer = KeyReport(0x02, {0x04});  // "A"
  for (uint8_t key = 0x05; key <= 0x0A; ++key) transfer += KeyReport(0, {key}) + KeyReport(0, {});
  transfer += KeyReport(0, {0x28}) + KeyReport(0, {}) + KeyReport(0, {0x0B, 0x28});
  ASSERT_EQ(transfer.size(), 16u * 8);
  // The argument is the packet size used to cut the transfer; Feed returns the codes each Enter
  // completes, and release reports add nothing.
  THidCodeDecoder decoder(8);
  int overlong = 0;
  // overlong is an out-count of dropped codes; it stays 0 because no code here nears the length
  // limit.
  EXPECT_EQ(decoder.Feed(transfer, 1000, overlong), (std::vector<std::string>{"Abcdefg", "h"}));
  EXPECT_EQ(overlong, 0);
}

// Unlike the HID rig, this one does not start the worker, so each test decides whether a device
// exists at the path before Start. A "device" property given by the test takes the place of the
// default path.
struct TSerialRig {
  TTempDir dir;
  TMolvanAppContext context;
  TScanLog scans;
  std::unique_ptr<TSerialScannerThread> scanner;

  explicit TSerialRig(TDeviceProperties properties = {}) {
    if (!properties.Contains("device")) properties.Add("device", dir.File("scanner"));
    context.OnScan = [this](const std::string& device, const std::string& code) { scans.Add(device, code); };
    scanner = std::make_unique<TSerialScannerThread>(Device("S", "scaner", "serial", std::move(properties)), &context);
    context.AddDevice("S", scanner.get());
  }
  // Returns the default path even when the test configured another device.
  std::string Path() { return dir.File("scanner"); }
  TWorkerStatus Status() { return context.GetWorkerStatus("S"); }
};

TEST(SerialScanner, CodesEndByLineEndOrByTheGap) {
  TLogCapture log;
  TSerialRig rig;
  TPtyDevice device(rig.Path());
  rig.scanner->Start();
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Connected(); }));
  EXPECT_TRUE(log.WaitFor("[INFO ] Opened serial device " + rig.Path() + " for scanner S"));

  // Both "\r\n" and "\n" end a code, and the "\n" after a "\r" adds no empty code.
  device.Write("123\r\n");
  EXPECT_EQ(rig.scans.WaitFor(1).size(), 1u);
  device.Write("456\n");
  EXPECT_EQ(rig.scans.WaitFor(2).size(), 2u);
  // Control and high bytes such as 0x1D, 0x7F, 0xFF and 0x01 are dropped, so the three writes join
  // into the single code "789".
  device.Write("7\x1D");
  device.Write("8\x7F\xFF\x01");
  device.Write("9\r");
  EXPECT_EQ(rig.scans.WaitFor(3).size(), 3u);
  // One write holding two line ends yields two codes.
  device.Write("ab\rcd\r");
  EXPECT_EQ(rig.scans.WaitFor(5).size(), 5u);
  // With no line end, "xyz" arrives only when the gap ends it, logged as "(Timeout)" instead of
  // "(EOL)".
  device.Write("xyz");
  EXPECT_EQ(rig.scans.WaitFor(6).size(), 6u);
  EXPECT_EQ(rig.scans.Codes(), (std::vector<std::string>{"123", "456", "789", "ab", "cd", "xyz"}));

  EXPECT_TRUE(WaitUntil([&] { return rig.Status().TotalEvents == 6; }));
  EXPECT_TRUE(log.Contains("[DEBUG] Got serial barcode from S (EOL): 123"));
  EXPECT_TRUE(log.Contains("[DEBUG] Got serial barcode from S (EOL): 789"));
  EXPECT_TRUE(log.Contains("[DEBUG] Got serial barcode from S (Timeout): xyz"));
  // With no settings given the port runs at 9600 baud, 8 data bits, no parity, 1 stop bit and no
  // flow control.
  EXPECT_EQ(rig.scanner->GetStatusJson().ToString(),
            "{ \"name\" : \"S\", \"type\" : \"scaner\", \"subtype\" : \"serial\", \"properties\" : { \"device\" : \"" +
                rig.Path() +
                "\" }, \"status\" : \"OK\", \"baudrate\" : 9600, \"bits\" : 8, \"parity\" : \"N\", \"stopbits\" : 1, "
                "\"softflow\" : false, \"hardflow\" : false }");
}

// A code longer than 64 KiB is dropped up to its end, the line end or the
// gap, with one warning each; the codes after it arrive as usual.
TEST(SerialScanner, AnOverlongCodeIsDroppedUpToItsEnd) {
  TLogCapture log;
  TSerialRig rig;
  TPtyDevice device(rig.Path());
  rig.scanner->Start();
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Connected(); }));
  // Exactly kMaxCodeBytes x's are still delivered; one byte more and the y-code is dropped up to
  // its "\n", while "ok" behind it arrives.
  device.Write(std::string(kMaxCodeBytes, 'x') + "\r" + std::string(kMaxCodeBytes + 1, 'y') + "\nok\r");
  EXPECT_EQ(rig.scans.WaitFor(2), (std::vector<std::string>{std::string(kMaxCodeBytes, 'x'), "ok"}));
  // This overlong code has no line end, so only the gap ends its dropping.
  device.Write(std::string(kMaxCodeBytes + 1, 'z'));
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "code longer than") == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the gap ends the dropped code
  device.Write("next\r");
  EXPECT_EQ(rig.scans.WaitFor(3).back(), "next");
  EXPECT_EQ(rig.scans.Codes().size(), 3u);
  // One warning per dropped code, two in all, however many extra bytes each carried.
  EXPECT_EQ(CountLines(log, "[WARN ] Device S: code longer than 65536 bytes dropped up to its end."), 2u);
}

// Not there at start, plugged in, then pulled: "Not found", running, then
// "Terminated" with the disconnection line, and no "Not found" after that.
TEST(SerialScanner, StatesFollowTheDevice) {
  TLogCapture log;
  TSerialRig rig;
  rig.scanner->Start();
  // No pseudo-terminal exists at the path yet, so the first pass reports "Not found" as an error.
  ASSERT_TRUE(WaitUntil([&] { return rig.Status().StatusMessage == "Not found"; }));
  EXPECT_EQ(rig.Status().Status, stError);

  // The device appears under the path while the worker runs, and a later pass opens it without a
  // restart.
  auto device = std::make_unique<TPtyDevice>(rig.Path());
  ASSERT_TRUE(WaitUntil([&] { return rig.Status().Status == stOK; }));
  EXPECT_TRUE(rig.scanner->Connected());

  // After the line is lost and the path is gone, the status must stay "Terminated" and not fall
  // back to "Not found".
  device->Unplug();
  device->HangUp();
  ASSERT_TRUE(WaitUntil([&] { return rig.Status().StatusMessage == "Terminated"; }));
  EXPECT_TRUE(log.WaitFor("[WARN ] Serial device " + rig.Path() + " for scanner S was disconnected."));
  EXPECT_FALSE(rig.scanner->Connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // one more pass without the device
  EXPECT_EQ(rig.Status().StatusMessage, "Terminated");
}

// A replugged adapter's link comes back at once under the same path: the
// hang-up of the old line is what tells the scanner to open the path again.
TEST(SerialScanner, AReplacedDeviceUnderTheSamePathIsOpenedAgain) {
  TLogCapture log;
  TSerialRig rig;
  auto old = std::make_unique<TPtyDevice>(rig.Path());
  rig.scanner->Start();
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Connected(); }));
  old->Write("one\r");
  ASSERT_EQ(rig.scans.WaitFor(1).size(), 1u);

  // The fresh device takes the path while the old line is still open, so only the hang-up can make
  // the scanner reopen.
  TPtyDevice fresh(rig.Path());
  old->HangUp();
  ASSERT_TRUE(log.WaitFor("[WARN ] Serial device " + rig.Path() + " for scanner S was disconnected.", 3000));
  // Two "Opened" lines: the first opening and the reopening of the same path.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "[INFO ] Opened serial device " + rig.Path()) == 2; }, 3000));
  fresh.Write("two\r");
  EXPECT_EQ(rig.scans.WaitFor(2, 3000), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(rig.Status().Status, stOK);
}

// A line that fails again at every opening is logged once, not every second,
// and the scanner keeps trying until a working device is there.
TEST(SerialScanner, ALineThatKeepsFailingIsLoggedOnce) {
  TLogCapture log;
  TSerialRig rig;
  // The second argument gives a line that fails again at each opening, as the test's heading
  // describes.
  TPtyDevice bad(rig.Path(), true);
  rig.scanner->Start();
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Connected(); }));
  bad.HangUp();
  ASSERT_TRUE(log.WaitFor("[WARN ] Serial device " + rig.Path() + " for scanner S was disconnected.", 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two more attempts
  // The repeated failures add no second disconnection line and no "Serial exception" line, and the
  // status stays an error.
  EXPECT_EQ(CountLines(log, "was disconnected."), 1u);
  EXPECT_EQ(CountLines(log, "Serial exception"), 0u);
  EXPECT_EQ(rig.Status().Status, stError);

  // A working device at the same path is picked up by the ongoing retries.
  TPtyDevice good(rig.Path());
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "[INFO ] Opened serial device " + rig.Path()) == 2; }, 3000));
  good.Write("ok\r");
  EXPECT_EQ(rig.scans.WaitFor(1, 3000), std::vector<std::string>{"ok"});
}

TEST(SerialScanner, APathThatIsNoPortAndAMissingPath) {
  TLogCapture log;
  TTempDir dir;
  // A regular file exists at the path but cannot take terminal settings, which shows as an ENOTTY
  // "Serial exception" and ends in "Terminated".
  std::string file = dir.File("notatty");
  ASSERT_TRUE(platform::WriteFileAtomic(file, "x"));
  TSerialRig rig({{"device", file}});
  rig.scanner->Start();
  EXPECT_TRUE(log.WaitFor("[WARN ] Serial exception for device S on " + file + ": Inappropriate ioctl for device"));
  EXPECT_TRUE(WaitUntil([&] { return rig.Status().StatusMessage == "Terminated"; }));

  // The empty "device" property blocks the default path, counts as missing, and the worker's
  // thread finishes instead of retrying.
  TSerialRig none({{"device", ""}});
  none.scanner->Start();
  EXPECT_TRUE(log.WaitFor("[ERROR] Required property \"device\" not found in config for S."));
  EXPECT_TRUE(WaitUntil([&] { return none.scanner->Finished(); })) << "the worker's thread ends";
}

// Both serial devices show the parity as the port's upper-case letter.
TEST(SerialSettings, ParityReadsBackAsTheUpperCaseLetter) {
  struct {
    const char* Property;
    const char* Letter;
  } cases[] = {{"even", "E"}, {"o", "O"}, {"Mark", "M"}, {"", "N"}};
  TMolvanAppContext context;
  for (const auto& c : cases) {
    TSerialScannerThread scanner(Device("S", "scaner", "serial", {{"parity", c.Property}}), &context);
    // Built as "scaner" and then given the "scales" type, so both workers share exactly the same
    // properties.
    TDeviceConfig scaleConfig = Device("W", "scaner", "serial", {{"parity", c.Property}});
    scaleConfig.DeviceType = "scales";
    TScalesWorkerThread scale(scaleConfig, &context);
    // Neither worker is started; the letter comes from the configuration alone.
    EXPECT_EQ(scanner.GetStatusJson().Find("parity")->AsString(), c.Letter) << c.Property;
    EXPECT_EQ(scale.GetStatusJson().Find("parity")->AsString(), c.Letter) << c.Property;
  }
}

using TStep = TFakeUsb::TOpenStep;
using TSteps = std::vector<TStep>;

// The worker starts at once against a fake USB whose steps script each successive open; the ids
// are written in different letter cases to show hex parsing.
struct THidRig {
  TMolvanAppContext context;
  TScanLog scans;
  TFakeUsb usb;
  std::unique_ptr<THidScannerThread> scanner;

  explicit THidRig(TSteps script) : usb(std::move(script)) {
    context.OnScan = [this](const std::string& device, const std::string& code) { scans.Add(device, code); };
    scanner = std::make_unique<THidScannerThread>(
        Device("H", "scaner", "hid", {{"vendor_id", "0c2e"}, {"product_id", "0B61"}}), &context, usb.Context());
    context.AddDevice("H", scanner.get());
    scanner->Start();
  }
  TWorkerStatus Status() { return context.GetWorkerStatus("H"); }
};

TEST(HidScanner, ReportsMakeCodesEndedByEnter) {
  TLogCapture log;
  // One default step, so opening, claiming and the endpoint search all succeed.
  THidRig rig(TSteps(1));
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Listening(); }));
  // Ids are logged in upper-case hex without leading zeros.
  EXPECT_TRUE(log.Contains("[INFO ] Found HID device H (C2E:B61)."));
  EXPECT_TRUE(log.Contains("[INFO ] Device H: claimed interface and endpoint. Listening for scans..."));
  EXPECT_EQ(rig.Status().Status, stOK);

  const std::string release = KeyReport(0, {});
  // The two-byte report in the middle adds nothing to the code.
  for (const std::string& report : {KeyReport(0, {0x04, 0x05, 0x06}), release, std::string("\x00\x00", 2),
                                    KeyReport(0, {0x28})})
    rig.usb.Report(report);
  // Shift applies only to its own report, so the keypad key after it still reads "1".
  for (const std::string& report : {KeyReport(0x02, {0x04}), release, KeyReport(0, {0x59}), KeyReport(0, {0x28})})
    rig.usb.Report(report);
  rig.usb.Report(KeyReport(0, {0x28}));  // a lone Enter: an empty code
  for (const std::string& report : {KeyReport(0, {0x2C, 0x04}), KeyReport(0, {0x2B}), KeyReport(0, {0x05, 0x28})})
    rig.usb.Report(report);
  EXPECT_EQ(rig.scans.WaitFor(4), (std::vector<std::string>{"abc", "A1", "", "a\tb"}));
  EXPECT_TRUE(WaitUntil([&] { return rig.Status().TotalEvents == 4; }));
  EXPECT_TRUE(log.Contains("[DEBUG] Got HID barcode from H: abc"));
  // The debug line shows the tab as a backslash escape.
  EXPECT_TRUE(log.Contains("[DEBUG] Got HID barcode from H: a\\tb"));
  // The status repeats the raw id text, then gives each parsed id as "$" and upper-case hex.
  EXPECT_EQ(rig.scanner->GetStatusJson().ToString(),
            "{ \"name\" : \"H\", \"type\" : \"scaner\", \"subtype\" : \"hid\", \"properties\" : { \"vendor_id\" : "
            "\"0c2e\", \"product_id\" : \"0B61\" }, \"vendor_id\" : \"$C2E\", \"product_id\" : \"$B61\", "
            "\"status\" : \"OK\" }");
}

// Reports fill the 8-byte packets, so no short packet ends a transfer: each
// transfer is one packet, and none waits for a full buffer or its time-out.
TEST(HidScanner, FullPacketReportsMakeACode) {
  THidRig rig(TSteps(1));
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Listening(); }));
  for (uint8_t key : {0x04, 0x05, 0x28}) rig.usb.Report(KeyReport(0, {key}));
  EXPECT_EQ(rig.scans.WaitFor(1), std::vector<std::string>{"ab"});
}

TEST(HidScanner, AnOverlongCodeIsDroppedUpToItsEnter) {
  TLogCapture log;
  // 64-byte packets: each report here is two leading bytes plus 62 key bytes.
  THidRig rig(TSteps{TStep{.PacketSize = 64}});
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Listening(); }));
  const std::string keysA = std::string(2, '\0') + std::string(62, '\x04');
  // Sends run for sent = 0, 62, 124 and so on until sent passes kMaxCodeBytes, so the a's just
  // exceed the limit; the first Enter ends that dropped code with no scan, and "b" is the only
  // code.
  for (size_t sent = 0; sent <= kMaxCodeBytes; sent += 62) rig.usb.Report(keysA);
  rig.usb.Report(KeyReport(0, {0x28}));
  rig.usb.Report(KeyReport(0, {0x05, 0x28}));
  EXPECT_EQ(rig.scans.WaitFor(1), std::vector<std::string>{"b"});
  EXPECT_EQ(CountLines(log, "[WARN ] Device H: code longer than 65536 bytes dropped up to its end."), 1u);
}

TEST(HidScanner, APauseOfTwoSecondsStartsANewCode) {
  THidRig rig(TSteps(1));
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Listening(); }));
  rig.usb.Report(KeyReport(0, {0x04, 0x05}));
  // A pause longer than two seconds discards the pending "ab", so the Enter ends only "c".
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  rig.usb.Report(KeyReport(0, {0x06, 0x28}));
  EXPECT_EQ(rig.scans.WaitFor(1), std::vector<std::string>{"c"});
}

TEST(HidScanner, AnAbsentDeviceIsRetriedWithTheLibraryText) {
  // The scripted open fails with the no-device code, and the status carries the library's error
  // name.
  THidRig rig(TSteps{TStep{.OpenCode = platform::kUsbErrorNoDevice}});
  ASSERT_TRUE(WaitUntil([&] { return rig.Status().Status == stError; }));
  EXPECT_EQ(rig.Status().StatusMessage, "LibUSB error: Couldn't find or open device 0C2E:0B61: LIBUSB_ERROR_NO_DEVICE");
  EXPECT_TRUE(WaitUntil([&] { return rig.usb.Opens() == 2; }, 4000)) << "tried again after 2 s";
  // While opens keep failing the scanner never starts listening.
  EXPECT_FALSE(rig.scanner->Listening());
}

// A claim refused (another program holds the interface) is retried like a
// device that could not be opened, and the refused device is closed.
TEST(HidScanner, ARefusedClaimIsRetried) {
  // The first step refuses the claim and the second, default step succeeds.
  THidRig rig(TSteps{TStep{.ClaimCode = platform::kUsbErrorBusy}, TStep{}});
  ASSERT_TRUE(WaitUntil([&] { return rig.Status().Status == stError; }));
  EXPECT_EQ(rig.Status().StatusMessage, "LibUSB error: Couldn't claim interface 0: LIBUSB_ERROR_BUSY");
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Listening(); }, 4000));
  EXPECT_EQ(rig.usb.Opens(), 2);
  EXPECT_EQ(rig.usb.Claims(), 2);
  // One open device: the refused handle was closed and only the listening one remains.
  EXPECT_EQ(rig.usb.OpenDevices(), 1);
  EXPECT_EQ(rig.Status().Status, stOK);
}

TEST(HidScanner, AGoneDeviceEndsTheReadingAndIsOpenedAgain) {
  TLogCapture log;
  THidRig rig(TSteps(1));
  ASSERT_TRUE(WaitUntil([&] { return rig.scanner->Listening(); }));
  rig.usb.Report(KeyReport(0, {0x04}));  // pending text that is lost with the device
  // The read fails with the no-device code; the pending "a" is lost, so only "b" arrives after the
  // reopening.
  rig.usb.Fail(platform::kUsbErrorNoDevice);
  EXPECT_TRUE(log.WaitFor(
      "[WARN ] Device H: USB read error: No such device: LIBUSB_ERROR_NO_DEVICE. Assuming device disconnected."));
  ASSERT_TRUE(WaitUntil([&] { return rig.usb.Opens() == 2 && rig.scanner->Listening(); }));
  EXPECT_EQ(rig.usb.OpenDevices(), 1);
  rig.usb.Report(KeyReport(0, {0x05, 0x28}));
  EXPECT_EQ(rig.scans.WaitFor(1), std::vector<std::string>{"b"});
}

TEST(HidScanner, MissingInterfaceOrEndpoint) {
  struct {
    TStep Step;
    std::string Message, Line;
  } cases[] = {
      {{.HasInterface = false}, "Interface error", "[ERROR] Device H: could not find a suitable interface on the HID device."},
      {{.HasEndpoint = false}, "Endpoint error", "[ERROR] Device H: could not find an Interrupt IN endpoint on the interface."},
  };
  // Each case has its own log capture and rig, so lines and counts never mix.
  for (const auto& c : cases) {
    TLogCapture log;
    THidRig rig(TSteps{c.Step});
    EXPECT_TRUE(WaitUntil([&] { return rig.Status().StatusMessage == c.Message; })) << c.Message;
    EXPECT_TRUE(log.WaitFor(c.Line));
    rig.scanner->Stop();  // wakes the 5 s pause
    // No handle stays open after a failed interface or endpoint search.
    EXPECT_EQ(rig.usb.OpenDevices(), 0);
  }
}

TEST(HidScanner, IdsAreHexadecimal) {
  TMolvanAppContext context;
  TFakeUsb usb(TSteps(1));
  // A "0x" prefix or non-hex text makes the constructor throw EConvertError.
  EXPECT_THROW(THidScannerThread(Device("H", "scaner", "hid", {{"vendor_id", "0x0c2e"}}), &context, usb.Context()),
               platform::EConvertError);
  EXPECT_THROW(THidScannerThread(Device("H", "scaner", "hid", {{"product_id", "xyz"}}), &context, usb.Context()),
               platform::EConvertError);
  // Five hex digits keep only the low 16 bits, and the missing product id defaults to 0.
  THidScannerThread wide(Device("H", "scaner", "hid", {{"vendor_id", "10c2e"}}), &context, usb.Context());
  EXPECT_EQ(wide.VendorId, 0x0c2e);
  EXPECT_EQ(wide.ProductId, 0);
}

TEST(HidrawScanner, SaysOnceThatItIdlesAndShowsError) {
  TLogCapture log;
  TMolvanAppContext context;
  // Started with a device path, this worker only idles: it warns, still logs success and reports
  // an error status.
  THidrawScannerThread scanner(Device("D", "scaner", "devfile", {{"device", "/dev/hidraw0"}}), &context);
  scanner.Start();
  EXPECT_TRUE(log.WaitFor("[WARN ] Device D: THidrawScannerThread is only available in Linux. Thread is idle."));
  EXPECT_TRUE(log.WaitFor("Device D initialized successfully."));
  EXPECT_EQ(context.GetWorkerStatus("D").Status, stError);
  EXPECT_EQ(context.GetWorkerStatus("D").StatusMessage, "Not available on Linux");
  EXPECT_EQ(scanner.GetStatusJson().Find("status")->AsString(), "Error");
  scanner.Stop();
  // Counting the lines that name the class shows the warning is not repeated on later passes or at
  // Stop.
  int lines = 0;
  for (const auto& line : log.Messages()) lines += line.find("THidrawScannerThread") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

}  // namespace

}  // namespace molvan
