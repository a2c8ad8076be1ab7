#pragma once
// USB devices read through interrupt transfers (keyboard-class barcode
// scanners), behind a small interface of our own so that tests can play a
// device. The real implementation sits on libusb 1.0; its types stay out of
// this header.
//
// Error codes are libusb's (0 success, negative failures); an error's text is
// a description, ": " and libusb's name of the code, for example
// "Couldn't find or open device 0C2E:0B61: LIBUSB_ERROR_NO_DEVICE".
//
// Threads. A context and its devices are used by one thread at a time. Every
// call returns within its time limit; none waits without one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// libusb's codes that callers tell apart.
constexpr int kUsbSuccess = 0;
constexpr int kUsbErrorIo = -1;
constexpr int kUsbErrorAccess = -3;
constexpr int kUsbErrorNoDevice = -4;
constexpr int kUsbErrorNotFound = -5;
constexpr int kUsbErrorBusy = -6;
constexpr int kUsbErrorTimeout = -7;

// libusb's name of a code ("LIBUSB_ERROR_NO_DEVICE").
std::string UsbErrorName(int code);

struct TUsbError {
  int Code = kUsbSuccess;
  std::string Text;

  bool Ok() const { return Code == kUsbSuccess; }
  static TUsbError Make(int code, const std::string& description) {
    return {code, description + ": " + UsbErrorName(code)};
  }
};

// An endpoint as its descriptor gives it.
struct TUsbEndpoint {
  int Address = -1;          // -1: no such endpoint
  size_t MaxPacketSize = 0;  // wMaxPacketSize: the bytes of one packet
};

// One opened device. The destructor releases a claimed interface (giving
// back a kernel driver that was detached for it) and closes the device.
class TUsbDevice {
 public:
  virtual ~TUsbDevice() = default;
  // Interface 0, alternate setting 0, in the active configuration.
  virtual bool FindInterface() = 0;
  // Claims interface 0. When the claim is refused and a kernel driver is
  // active on the interface, detaches the driver and claims once more.
  virtual TUsbError ClaimInterface() = 0;
  // The first interrupt IN endpoint of interface 0; Address -1 when none.
  virtual TUsbEndpoint FindInterruptIn() = 0;
  // One interrupt transfer in of up to maxBytes within timeoutMs; data gets
  // the bytes received. The transfer ends early only on a short packet, so a
  // device whose packets fill the endpoint is best read one packet at a time.
  // A time-out gives kUsbErrorTimeout, with the bytes received until then in data.
  virtual TUsbError ReadInterrupt(int endpoint, size_t maxBytes, uint32_t timeoutMs, std::string& data) = 0;
};

class TUsbContext {
 public:
  virtual ~TUsbContext() = default;
  // Opens the first device with the vendor and product id; empty, with error
  // set, when none is there or it cannot be opened.
  virtual std::unique_ptr<TUsbDevice> Open(uint16_t vendorId, uint16_t productId, TUsbError& error) = 0;
};

// A context on libusb. When libusb cannot be initialised, every Open fails
// with the reason (and the next Open tries again).
std::unique_ptr<TUsbContext> CreateUsbContext();

}  // namespace platform
