/*
 * Implements TFakeUsb's context and device over one shared state guarded by TFakeUsb::lock_. Each
 * Open takes the next TOpenStep of the script, repeating the last step once the script runs out,
 * and counts the attempt. Each device copies its step, counts claim attempts and decrements
 * openDevices_ when destroyed. Report and Fail queue reads and wake any waiting ReadInterrupt,
 * which takes them in order.
 */
#include "hardware/testutil_usb.h"

#include <chrono>

namespace molvan {

class TFakeUsbDevice : public platform::TUsbDevice {
 public:
  TFakeUsbDevice(TFakeUsb& fake, TFakeUsb::TOpenStep step) : fake_(fake), step_(step) {}
  ~TFakeUsbDevice() override {
    std::lock_guard<std::mutex> guard(fake_.lock_);
    // Destruction is the only place openDevices_ falls, so OpenDevices shows the devices the
    // worker still holds.
    --fake_.openDevices_;
  }
  bool FindInterface() override { return step_.HasInterface; }
  platform::TUsbError ClaimInterface() override {
    std::lock_guard<std::mutex> guard(fake_.lock_);
    // Counted before the step's code is checked, so refused claims count too.
    ++fake_.claims_;
    if (step_.ClaimCode != platform::kUsbSuccess)
      return platform::TUsbError::Make(step_.ClaimCode, "Couldn't claim interface 0");
    return {};
  }
  platform::TUsbEndpoint FindInterruptIn() override {
    if (!step_.HasEndpoint) return {};
    // The endpoint is fixed at 0x81 with the step's packet size, and ReadInterrupt refuses any
    // other endpoint.
    return {0x81, step_.PacketSize};
  }
  platform::TUsbError ReadInterrupt(int endpoint, size_t maxBytes, uint32_t timeoutMs, std::string& data) override {
    data.clear();
    if (endpoint != 0x81) return platform::TUsbError::Make(platform::kUsbErrorIo, "Bad transfer");
    // One deadline covers the whole transfer, so later packets share what remains of the time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> guard(fake_.lock_);
    // Collects whole packets until maxBytes is reached. With packet size 8 and maxBytes 16, two
    // 8-byte reports end with 16 bytes, while an 8-byte report followed by a 3-byte one ends early
    // with 11.
    while (data.size() < maxBytes) {
      // wait_until releases lock_ while it waits, letting Report and Fail queue reads. On
      // time-out, the bytes already gathered stay in data.
      if (!fake_.changed_.wait_until(guard, deadline, [&] { return !fake_.reads_.empty(); }))
        return platform::TUsbError::Make(platform::kUsbErrorTimeout, "Operation timed out");
      TFakeUsb::TRead read = fake_.reads_.front();
      fake_.reads_.pop_front();
      // A queued failure returns its code and keeps earlier packets in data, with the same text
      // for every code.
      if (read.Code != platform::kUsbSuccess) return platform::TUsbError::Make(read.Code, "No such device");
      data += read.Bytes;
      if (read.Bytes.size() < step_.PacketSize) break;  // a short packet ends the transfer
    }
    return {};
  }

 private:
  TFakeUsb& fake_;
  TFakeUsb::TOpenStep step_;
};

class TFakeUsbContext : public platform::TUsbContext {
 public:
  explicit TFakeUsbContext(TFakeUsb& fake) : fake_(fake) {}
  std::unique_ptr<platform::TUsbDevice> Open(uint16_t vendorId, uint16_t productId,
                                             platform::TUsbError& error) override {
    std::lock_guard<std::mutex> guard(fake_.lock_);
    // The index is clamped to the last step, so a one-step script answers every Open the same way.
    TFakeUsb::TOpenStep step = fake_.script_[std::min<size_t>(fake_.opens_, fake_.script_.size() - 1)];
    ++fake_.opens_;
    if (step.OpenCode != platform::kUsbSuccess) {
      char description[64];
      // %.4X prints each id as four uppercase hex digits.
      std::snprintf(description, sizeof description, "Couldn't find or open device %.4X:%.4X", vendorId, productId);
      error = platform::TUsbError::Make(step.OpenCode, description);
      return nullptr;
    }
    // Only a successful open raises openDevices_, while opens_ counts every attempt.
    ++fake_.openDevices_;
    error = {};
    return std::make_unique<TFakeUsbDevice>(fake_, step);
  }

 private:
  TFakeUsb& fake_;
};

std::unique_ptr<platform::TUsbContext> TFakeUsb::Context() { return std::make_unique<TFakeUsbContext>(*this); }

void TFakeUsb::Report(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    reads_.push_back({platform::kUsbSuccess, bytes});
  }
  // Notifies after the lock is released, waking every waiting read.
  changed_.notify_all();
}

void TFakeUsb::Fail(int code) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A failure entry carries no bytes, and only its code reaches the reader.
    reads_.push_back({code, ""});
  }
  changed_.notify_all();
}

int TFakeUsb::Opens() {
  std::lock_guard<std::mutex> guard(lock_);
  return opens_;
}

int TFakeUsb::Claims() {
  std::lock_guard<std::mutex> guard(lock_);
  return claims_;
}

int TFakeUsb::OpenDevices() {
  std::lock_guard<std::mutex> guard(lock_);
  return openDevices_;
}

std::string KeyReport(uint8_t modifiers, std::initializer_list<uint8_t> keys) {
  // Starts as 8 zero bytes with the modifier byte first and byte 1 left zero. Keys fill from byte
  // 2, and past six keys the report grows one byte per key, so seven keys give 9 bytes.
  std::string report(8, '\0');
  report[0] = static_cast<char>(modifiers);
  size_t at = 2;
  for (uint8_t key : keys) {
    if (at >= report.size()) report.push_back('\0');
    report[at++] = static_cast<char>(key);
  }
  return report;
}

}  // namespace molvan
