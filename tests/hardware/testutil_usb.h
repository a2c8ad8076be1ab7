#pragma once
// A USB keyboard scanner played behind the USB interface: each Open takes the
// next step of a script (fail with a code, or give a device whose claim may be
// refused), and the test feeds the open device its packets or takes it away.
// A read behaves as libusb's interrupt transfer: it collects packets until
// the requested length is reached or a short packet ends it, and at its
// time-out answers the time-out with the bytes it has.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb.h"

namespace molvan {

class TFakeUsb {
 public:
  struct TOpenStep {
    int OpenCode = platform::kUsbSuccess;   // a failure code makes Open fail
    int ClaimCode = platform::kUsbSuccess;  // a failure code refuses the claim
    bool HasInterface = true;
    bool HasEndpoint = true;
    size_t PacketSize = 8;  // the endpoint's wMaxPacketSize
  };

  explicit TFakeUsb(std::vector<TOpenStep> script) : script_(std::move(script)) {}

  // The context handed to the worker; it shares this fake's state.
  std::unique_ptr<platform::TUsbContext> Context();

  // One packet from the open device (a report of up to the packet size).
  void Report(const std::string& bytes);
  // The open device fails its next read with this code (unplugged: kUsbErrorNoDevice).
  void Fail(int code);

  int Opens();
  int Claims();
  int OpenDevices();  // devices not yet closed by the worker

 private:
  friend class TFakeUsbContext;
  friend class TFakeUsbDevice;
  struct TRead {
    int Code;
    std::string Bytes;
  };

  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::vector<TOpenStep> script_;
  int opens_ = 0, claims_ = 0, openDevices_ = 0;
  std::deque<TRead> reads_;
};

// The report of keys pressed with the modifier byte: 8 bytes, keys from byte 2.
std::string KeyReport(uint8_t modifiers, std::initializer_list<uint8_t> keys);

}  // namespace molvan
