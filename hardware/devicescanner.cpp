#include "hardware/devicescanner.h"

#include <charconv>
#include <cstdio>

#include "framework/logger.h"
#include "platform/asciitext.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/folders.h"
#include "platform/format.h"
#include "platform/serialport.h"

namespace molvan {

using platform::TJsonValue;

namespace {

// Key codes 04 to 43, without and with shift; '\0' is a key without a character.
constexpr char kUnshifted[64 + 1] =
    "abcdefghijklmnopqrstuvwxyz1234567890\r\x1B\b\t -=[]\\#;'`,./"
    "\0\0\0\0\0\0\0\0\0\0\0";
constexpr char kShifted[64 + 1] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()\r\x1B\b\t _+{}|~:\"~<>?"
    "\0\0\0\0\0\0\0\0\0\0\0";
// Key codes 54 to 63, the keypad, the same with and without shift.
constexpr char kKeypad[16 + 1] = "/*-+\r1234567890.";

constexpr uint64_t kSerialGapMs = 75;
constexpr uint32_t kSerialPollMs = 20;

// The hexadecimal id of a USB device property; its low 16 bits.
uint16_t HexProperty(const std::string& text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw platform::EConvertError("'" + text + "' is not a valid hexadecimal value");
  return static_cast<uint16_t>(value & 0xFFFF);
}

void WarnOverlong(const std::string& name) {
  AppLogger->LogFmt(llWarn, "Device %s: code longer than %d bytes dropped up to its end.", {name, kMaxCodeBytes});
}

bool IsKeyRelease(std::string_view report) {
  for (size_t i = 2; i < report.size(); ++i)
    if (report[i] != 0) return false;
  return true;
}

}  // namespace

std::string DecodeKeyboardReport(std::string_view report) {
  std::string text;
  if (report.size() < 3) return text;
  const uint8_t modifiers = static_cast<uint8_t>(report[0]);
  const bool shift = (modifiers & 0x02) || (modifiers & 0x20);
  for (size_t i = 2; i < report.size(); ++i) {
    const uint8_t key = static_cast<uint8_t>(report[i]);
    char c = '\0';
    if (key >= 0x54 && key <= 0x63)
      c = kKeypad[key - 0x54];
    else if (key >= 0x04 && key <= 0x43)
      c = (shift ? kShifted : kUnshifted)[key - 0x04];
    if (c != '\0') text += c;
  }
  return text;
}

bool TPendingCode::Append(std::string_view text) {
  if (Dropping) return false;
  if (Text.size() + text.size() <= kMaxCodeBytes) {
    Text.append(text);
    return false;
  }
  Text.clear();
  Text.shrink_to_fit();
  Dropping = true;
  return true;
}

bool TPendingCode::End(std::string& code) {
  const bool kept = !Dropping;
  code = std::move(Text);
  Text.clear();
  Dropping = false;
  return kept;
}

std::vector<std::string> THidCodeDecoder::Feed(std::string_view transfer, uint64_t nowMs, int& overlong) {
  std::vector<std::string> codes;
  const size_t step = PacketSize > 0 ? PacketSize : transfer.size();
  for (size_t at = 0; at < transfer.size(); at += step) FeedReport(transfer.substr(at, step), nowMs, codes, overlong);
  return codes;
}

void THidCodeDecoder::FeedReport(std::string_view report, uint64_t nowMs, std::vector<std::string>& codes,
                                 int& overlong) {
  if (report.size() < 3 || IsKeyRelease(report)) return;
  std::string code;
  // A pause of two whole seconds starts a new code.
  if (AnyReport && (nowMs - LastReport) / 1000 >= 2) Pending.End(code);
  const std::string text = DecodeKeyboardReport(report);
  if (Pending.Append(text)) ++overlong;
  LastReport = nowMs;
  AnyReport = true;
  if (!text.empty() && text.back() == '\r' && Pending.End(code)) codes.emplace_back(platform::Trim(code));
}

// ---- every scanner ----

void TScannerThread::DeliverScan(const std::string& code, const char* kind, const char* how) {
  if (how != nullptr)
    AppLogger->LogFmt(llDebug, "Got %s barcode from %s (%s): %s", {kind, Name, how, LogText(code)});
  else
    AppLogger->LogFmt(llDebug, "Got %s barcode from %s: %s", {kind, Name, LogText(code)});
  Context->NotifyScan(Name, code);
  CountEvent(1);
}

// ---- serial scanner ----

TSerialScannerThread::TSerialScannerThread(const TDeviceConfig& config, TMolvanAppContext* context)
    : TScannerThread(config, context), Settings(TSerialSettings::Read(*this)) {}

TSerialScannerThread::~TSerialScannerThread() { Stop(); }

void TSerialScannerThread::EndCode(TPendingCode& pending, const char* how) {
  std::string code;
  if (!pending.End(code)) return;
  DeliverScan(code, "serial", how);
}

void TSerialScannerThread::ProcessDevice() {
  // The configuration never changes once loaded: a corrected path takes
  // effect at the service's next start.
  const std::string path = GetProperty("device", "");
  if (path.empty()) {
    AppLogger->LogFmt(llError, "Required property \"device\" not found in config for %s.", {Name});
    Terminate();
    return;
  }
  if (!platform::PathExists(path)) {
    // Said once, when a running scanner first misses its device; an earlier
    // error message stays.
    if (Connected_ || Context->GetWorkerStatus(Name).Status == stOK) Context->SetWorkerStatus(Name, stError, "Not found");
    Connected_ = false;
    SleepFor(1000);
    return;
  }

  platform::TSerialPort port;
  bool hungUp = false;
  if (!port.Open(path)) {
    // A line that hung up and still fails as a lost device was said once.
    if (!(LineLost && port.DeviceLost()))
      AppLogger->LogFmt(llWarn, "Serial exception for device %s on %s: %s", {Name, path, port.LastErrorText()});
    if (port.DeviceLost()) LineLost = true;
    Context->SetWorkerStatus(Name, stError, port.LastErrorText());
    SleepFor(1000);
  } else {
    Settings.ApplyTo(port);  // a refusal keeps the port's earlier settings
    Connected_ = true;
    Context->SetWorkerStatus(Name, stOK, "");
    // After a hang-up the opening is told once the line has shown it works,
    // so that a line that hangs up at once is not logged every second.
    if (!LineLost) AppLogger->LogFmt(llInfo, "Opened serial device %s for scanner %s", {path, Name});

    TPendingCode code;
    uint64_t lastChar = 0;
    while (!Terminated() && platform::PathExists(path)) {
      int waiting = port.BytesWaiting();
      if (waiting > 0) {
        for (char ch : port.Receive(static_cast<size_t>(waiting), kSerialGapMs)) {
          const unsigned char c = static_cast<unsigned char>(ch);
          if (c == '\r' || c == '\n') {
            if (!code.Empty()) EndCode(code, "EOL");  // so CR LF ends one code once
          } else if (c >= 0x20 && c <= 0x7E) {
            if (code.Append(std::string_view(&ch, 1))) WarnOverlong(Name);
            lastChar = platform::TickCount();
          }
        }
      }
      // A read error or a hang-up: the device behind the path has gone, even
      // when the path is back already (a replugged adapter's link).
      if (port.DeviceLost()) {
        hungUp = true;
        break;
      }
      if (!code.Empty() && platform::TickCount() - lastChar > kSerialGapMs) EndCode(code, "Timeout");
      // Wakes as soon as bytes arrive, so the line's own end, not the poll
      // interval, sets the pace.
      const uint64_t waitStart = platform::TickCount();
      const bool input = port.WaitForInput(kSerialPollMs);
      if (!input && port.DeviceLost()) {
        hungUp = true;
        break;
      }
      if (LineLost) {
        LineLost = false;
        AppLogger->LogFmt(llInfo, "Opened serial device %s for scanner %s", {path, Name});
      }
      if (!input) {
        const uint64_t spent = platform::TickCount() - waitStart;
        if (spent < kSerialPollMs) SleepFor(static_cast<uint32_t>(kSerialPollMs - spent));
      }
    }
    if (hungUp) {
      if (!LineLost)
        AppLogger->LogFmt(llWarn, "Serial device %s for scanner %s was disconnected.", {path, Name});
      LineLost = true;
    } else if (!Terminated()) {
      AppLogger->LogFmt(llWarn, "Serial device %s for scanner %s was disconnected.", {path, Name});
    }
  }
  Connected_ = false;
  Context->SetWorkerStatus(Name, stError, "Terminated");
  // The usual pace of reopening; a line that keeps hanging up must not spin.
  if (hungUp) SleepFor(1000);
}

TJsonValue TSerialScannerThread::GetStatusJson() const {
  TJsonValue json = TDeviceWorkerThread::GetStatusJson();
  json.AddPair("status", TJsonValue::String(Connected_ ? "OK" : "Error"));
  Settings.AddTo(json);
  return json;
}

// ---- USB keyboard scanner ----

THidScannerThread::THidScannerThread(const TDeviceConfig& config, TMolvanAppContext* context,
                                     std::unique_ptr<platform::TUsbContext> usb)
    : TScannerThread(config, context),
      VendorId(HexProperty(GetProperty("vendor_id", "0"))),
      ProductId(HexProperty(GetProperty("product_id", "0"))),
      UsbContext(usb ? std::move(usb) : platform::CreateUsbContext()) {}

THidScannerThread::~THidScannerThread() { Stop(); }

void THidScannerThread::ProcessDevice() {
  Listening_ = false;
  platform::TUsbError error;
  std::unique_ptr<platform::TUsbDevice> device = UsbContext->Open(VendorId, ProductId, error);
  if (!device) {
    Context->SetWorkerStatus(Name, stError, "LibUSB error: " + error.Text);
    SleepFor(2000);
    return;
  }
  AppLogger->LogFmt(llInfo, "Found HID device %s (%x:%x).", {Name, VendorId, ProductId});
  if (!device->FindInterface()) {
    AppLogger->LogFmt(llError, "Device %s: could not find a suitable interface on the HID device.", {Name});
    Context->SetWorkerStatus(Name, stError, "Interface error");
    SleepFor(5000);
  } else if (error = device->ClaimInterface(); !error.Ok()) {
    // Another program holding the interface may let go of it: try again
    // like a device that could not be opened.
    Context->SetWorkerStatus(Name, stError, "LibUSB error: " + error.Text);
    device.reset();
    SleepFor(2000);
    return;
  } else if (platform::TUsbEndpoint endpoint = device->FindInterruptIn(); endpoint.Address < 0) {
    AppLogger->LogFmt(llError, "Device %s: could not find an Interrupt IN endpoint on the interface.", {Name});
    Context->SetWorkerStatus(Name, stError, "Endpoint error");
    SleepFor(5000);
  } else {
    AppLogger->LogFmt(llInfo, "Device %s: claimed interface and endpoint. Listening for scans...", {Name});
    Listening_ = true;
    Context->SetWorkerStatus(Name, stOK, "");
    ReadReports(*device, endpoint);
  }
  Listening_ = false;
  Context->SetWorkerStatus(Name, stError, "Terminated");
}

void THidScannerThread::ReadReports(platform::TUsbDevice& device, const platform::TUsbEndpoint& endpoint) {
  // One packet per transfer: a keyboard scanner's reports fill the endpoint's
  // packets, so a longer transfer would end only when full or at its time-out.
  const size_t packetSize = endpoint.MaxPacketSize > 0 ? endpoint.MaxPacketSize : 8;
  THidCodeDecoder decoder(packetSize);
  while (!Terminated()) {
    std::string transfer;
    platform::TUsbError error = device.ReadInterrupt(endpoint.Address, packetSize, 500, transfer);
    // A time-out may still have brought bytes; they count like any others.
    if (!error.Ok() && error.Code != platform::kUsbErrorTimeout) {
      AppLogger->LogFmt(llWarn, "Device %s: USB read error: %s. Assuming device disconnected.", {Name, error.Text});
      return;
    }
    if (transfer.empty()) continue;
    int overlong = 0;
    std::vector<std::string> codes = decoder.Feed(transfer, platform::TickCount(), overlong);
    for (int i = 0; i < overlong; ++i) WarnOverlong(Name);
    for (const std::string& code : codes) DeliverScan(code, "HID");
  }
}

TJsonValue THidScannerThread::GetStatusJson() const {
  TJsonValue json = TDeviceWorkerThread::GetStatusJson();
  json.AddPair("vendor_id", TJsonValue::String(platform::Format("$%x", {VendorId})));
  json.AddPair("product_id", TJsonValue::String(platform::Format("$%x", {ProductId})));
  json.AddPair("status", TJsonValue::String(Listening_ ? "OK" : "Error"));
  return json;
}

// ---- placeholder ----

THidrawScannerThread::~THidrawScannerThread() { Stop(); }

// Its state is set here, before the worker loop would show it OK "Running":
// the status table and its own status object both say that it reads nothing.
void THidrawScannerThread::InitDevice() {
  AppLogger->LogFmt(llWarn, "Device %s: THidrawScannerThread is only available in Linux. Thread is idle.", {Name});
  Context->SetWorkerStatus(Name, stError, "Not available on Linux");
}

void THidrawScannerThread::ProcessDevice() {
  while (!Terminated()) SleepFor(500);
}

TJsonValue THidrawScannerThread::GetStatusJson() const {
  TJsonValue json = TDeviceWorkerThread::GetStatusJson();
  json.AddPair("status", TJsonValue::String("Error"));
  return json;
}

}  // namespace molvan
