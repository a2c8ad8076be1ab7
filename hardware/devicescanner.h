#pragma once
// Barcode scanners (device type "scaner"): a serial scanner that sends its
// codes as text lines, a USB scanner that presents itself as a keyboard, and
// the "devfile" placeholder. Each complete code goes to the context's scan
// notification on the scanner's own thread, and then counts one event.
//
// A scanner's port, USB handles and pending text belong to its own thread;
// GetStatusJson (on an HTTP thread) reads only the atomic flags and the
// settings.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/deviceworkers.h"
#include "hardware/serialsettings.h"
#include "platform/usb.h"

namespace molvan {

// The characters of one USB boot-keyboard report: byte 0 the modifiers
// (shift: bit 1 or bit 5), byte 1 ignored, every further byte a key code.
std::string DecodeKeyboardReport(std::string_view report);

// The longest code kept. A longer one is dropped together with everything up
// to where it ends (its terminator, or the gap that ends a code), so that a
// device that never ends a code cannot fill memory.
constexpr size_t kMaxCodeBytes = 64 * 1024;

// A code being received, limited to kMaxCodeBytes.
class TPendingCode {
 public:
  // True when this made the code too long: from now on until End the code
  // and what is appended are dropped.
  bool Append(std::string_view text);
  // The code ends: true with its text when it was kept, false when dropped.
  bool End(std::string& code);
  // Nothing received since the last end.
  bool Empty() const { return Text.empty() && !Dropping; }

 private:
  std::string Text;
  bool Dropping = false;
};

// The bytes of a USB keyboard scanner's transfers turned into codes. A
// transfer is cut into reports of the endpoint's packet size. A report of
// keys appends their characters; a key release (every key byte 0) or a
// report shorter than 3 bytes is ignored; a report 2 s or more after the
// previous one discards the text pending before it; a report whose
// characters end with Enter ends the code, which is delivered trimmed of
// blanks and control characters at both ends (a lone Enter gives "").
class THidCodeDecoder {
 public:
  explicit THidCodeDecoder(size_t packetSize) : PacketSize(packetSize) {}
  // The codes completed by one transfer received at nowMs (a TickCount);
  // overlong counts the codes that began to be dropped for their length.
  std::vector<std::string> Feed(std::string_view transfer, uint64_t nowMs, int& overlong);

 private:
  void FeedReport(std::string_view report, uint64_t nowMs, std::vector<std::string>& codes, int& overlong);

  const size_t PacketSize;  // 0: the whole transfer is one report
  TPendingCode Pending;
  bool AnyReport = false;
  uint64_t LastReport = 0;
};

// The base of the three scanner kinds, by which the scanner-status route
// knows a scanner.
class TScannerThread : public TDeviceWorkerThread {
 public:
  using TDeviceWorkerThread::TDeviceWorkerThread;

 protected:
  // Delivers one complete code on the scanner's own thread: logs it at DEBUG
  // as "Got <kind> barcode from <name>: <code>" (with " (<how>)" after the
  // name when how is given), hands it to the context's scan notification and
  // counts one event.
  void DeliverScan(const std::string& code, const char* kind, const char* how = nullptr);
};

// Reads a serial port: printable bytes make the code, CR or LF ends it, and
// so does a gap of more than 75 ms after its last character. A read error or
// a hang-up counts as the device gone: the port is closed and the path opened
// again about every second, the first loss logged and the rest only once the
// line has worked again.
class TSerialScannerThread : public TScannerThread {
 public:
  TSerialScannerThread(const TDeviceConfig& config, TMolvanAppContext* context);
  ~TSerialScannerThread() override;

  // The base object plus "status" and the line settings.
  platform::TJsonValue GetStatusJson() const override;
  bool Connected() const { return Connected_.load(); }

  const TSerialSettings Settings;

 protected:
  void InitDevice() override {}
  void ProcessDevice() override;

 private:
  // Ends the pending code and delivers it unless it was dropped.
  void EndCode(TPendingCode& pending, const char* how);

  std::atomic<bool> Connected_{false};  // the port is open and being read
  // The line hung up or failed as a lost device, and has not worked since:
  // its further failures are not logged again. Worker thread only.
  bool LineLost = false;
};

// Reads a USB keyboard-class scanner through interrupt transfers and decodes
// the key reports; a code ends with Enter.
class THidScannerThread : public TScannerThread {
 public:
  // usb: the USB access to use; the real one (libusb) when null. Raises
  // EConvertError when "vendor_id" or "product_id" is not hexadecimal.
  THidScannerThread(const TDeviceConfig& config, TMolvanAppContext* context,
                    std::unique_ptr<platform::TUsbContext> usb = nullptr);
  ~THidScannerThread() override;

  // The base object plus "vendor_id", "product_id" ("$" and upper-case hex) and "status".
  platform::TJsonValue GetStatusJson() const override;
  bool Listening() const { return Listening_.load(); }

  const uint16_t VendorId;   // "vendor_id", hexadecimal
  const uint16_t ProductId;  // "product_id", hexadecimal

 protected:
  void InitDevice() override {}
  void ProcessDevice() override;

 private:
  void ReadReports(platform::TUsbDevice& device, const platform::TUsbEndpoint& endpoint);

  std::unique_ptr<platform::TUsbContext> UsbContext;
  std::atomic<bool> Listening_{false};
};

// Stands for a kind of device this service does not read: it says so once,
// shows the state Error "Not available on Linux" and idles.
class THidrawScannerThread : public TScannerThread {
 public:
  using TScannerThread::TScannerThread;
  ~THidrawScannerThread() override;

  // The base object plus "status", always "Error".
  platform::TJsonValue GetStatusJson() const override;
  const bool Listening = false;

 protected:
  void InitDevice() override;
  void ProcessDevice() override;
};

}  // namespace molvan
