#pragma once
// Serial devices played by the tests on pseudo-terminals. The worker opens a
// symbolic link to the terminal's slave side, so a test can take the device
// away (remove the link, hang the terminal up) and put a fresh one in its
// place under the same path.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/pty.h"
#include "common/wait.h"

namespace molvan {

class TPtyDevice {
 public:
  // Opens a pseudo-terminal and points linkPath at its slave side (replacing
  // a link that is there). throughDescriptor: the link goes through the
  // test's own slave descriptor (/proc/self/fd/N), so the path stays after a
  // hang-up while opening it fails, as a device that went bad in place.
  explicit TPtyDevice(const std::string& linkPath, bool throughDescriptor = false);
  ~TPtyDevice();
  TPtyDevice(const TPtyDevice&) = delete;
  TPtyDevice& operator=(const TPtyDevice&) = delete;

  const std::string& Path() const { return linkPath_; }
  int Master() const { return pty_.Master.Get(); }
  // The test's own descriptor of the slave side: its settings are the port's.
  int Slave() const { return pty_.Slave.Get(); }

  // What the device sends.
  void Write(std::string_view bytes);
  // Closes the master: the worker's reads and writes fail as on a pulled adapter.
  void HangUp();
  // Removes the link: the device path is gone.
  void Unplug();

 private:
  std::string linkPath_;
  TPseudoTerminal pty_;
  std::string target_;  // what the link points at
};

// A scale on a pseudo-terminal: a thread answers each request (a fixed number
// of bytes) with the next reply of its script, the last one repeated. A reply
// with a delay is sent that much later while later requests are answered in
// the meantime, as a slow scale would.
class TFakeScale {
 public:
  struct TReply {
    std::string Bytes;
    uint32_t DelayMs = 0;
    bool Silent = false;  // no answer at all
    bool HangUp = false;  // the device goes away instead of answering
  };

  TFakeScale(TPtyDevice& device, size_t requestSize, std::vector<TReply> script);
  ~TFakeScale();

  int Requests() const { return requests_.load(); }
  std::string LastRequest() const;

 private:
  void Run();

  TPtyDevice& device_;
  size_t requestSize_;
  std::vector<TReply> script_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;  // guards lastRequest_
  std::string lastRequest_;
  std::thread thread_;
};

// Collects the scans a context delivers, for a test to wait on.
class TScanLog {
 public:
  void Add(const std::string& device, const std::string& code);
  // Waits up to timeoutMs until count scans have arrived; returns the codes so far.
  std::vector<std::string> WaitFor(size_t count, uint32_t timeoutMs = 5000);
  std::vector<std::string> Codes();

 private:
  std::mutex lock_;  // guards codes_
  std::condition_variable arrived_;
  std::vector<std::string> codes_;
};

}  // namespace molvan
