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

#include "hardware/deviceworkers.h"
#include "hardware/serialsettings.h"
#include "platform/usb.h"

// The characters of one USB boot-keyboard report: byte 0 the modifiers
// (shift: bit 1 or bit 5), byte 1 ignored, every further byte a key code.
std::string DecodeKeyboardReport(std::string_view report);

// Reads a serial port: printable bytes make the code, CR or LF ends it, and
// so does a gap of more than 75 ms after its last character.
class TSerialScannerThread : public TDeviceWorkerThread {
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
  void Deliver(std::string& code, const char* how);

  std::atomic<bool> Connected_{false};  // the port is open and being read
};

// Reads a USB keyboard-class scanner through interrupt transfers and decodes
// the key reports; a code ends with Enter.
class THidScannerThread : public TDeviceWorkerThread {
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
  void ReadReports(platform::TUsbDevice& device, int endpoint);

  std::unique_ptr<platform::TUsbContext> UsbContext;
  std::atomic<bool> Listening_{false};
};

// Stands for a kind of device this service does not read: it only says so
// once and idles.
class THidrawScannerThread : public TDeviceWorkerThread {
 public:
  using TDeviceWorkerThread::TDeviceWorkerThread;
  ~THidrawScannerThread() override;

  // The base object plus "status", always "Error".
  platform::TJsonValue GetStatusJson() const override;
  const bool Listening = false;

 protected:
  void InitDevice() override {}
  void ProcessDevice() override;
};
