/*
 * Plays serial devices on pseudo-terminals for tests. TPtyDevice owns a terminal and a symbolic
 * link to its slave side, and writes, hangs up or unplugs when the test asks. TFakeScale runs a
 * thread that reads fixed-size requests from the master side and answers them from its script,
 * keeping delayed replies in a list sorted by due time. TScanLog collects codes under a mutex and
 * wakes waiters as each one arrives. A TFakeScale must be destroyed before the TPtyDevice it
 * refers to.
 */
#include "hardware/testutil_serialdevice.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/datetime.h"

namespace molvan {

TPtyDevice::TPtyDevice(const std::string& linkPath, bool throughDescriptor)
    : linkPath_(linkPath),
      target_(throughDescriptor ? "/proc/self/fd/" + std::to_string(pty_.Slave.Get()) : pty_.Path) {
  // Removing first lets symlink replace a link left at the path; if there is none, the failed
  // unlink is ignored.
  unlink(linkPath_.c_str());
  if (symlink(target_.c_str(), linkPath_.c_str()) != 0) throw std::runtime_error("symlink failed");
}

TPtyDevice::~TPtyDevice() {
  // Only when it is ours: a later device may have taken the path over.
  char target[128];
  // A target longer than the buffer is cut short, compares unequal, and the link is then left in
  // place.
  ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    if (std::string(target) == target_) unlink(linkPath_.c_str());
  }
}

void TPtyDevice::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Loops because write may take fewer bytes than asked; a failed or empty write throws.
    ssize_t n = write(pty_.Master.Get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write to the pseudo-terminal failed");
    done += static_cast<size_t>(n);
  }
}

void TPtyDevice::HangUp() { pty_.Master.Reset(); }

void TPtyDevice::Unplug() { unlink(linkPath_.c_str()); }

TFakeScale::TFakeScale(TPtyDevice& device, size_t requestSize, std::vector<TReply> script)
    : device_(device), requestSize_(requestSize), script_(std::move(script)), thread_([this] { Run(); }) {}

TFakeScale::~TFakeScale() {
  stop_ = true;
  thread_.join();
}

std::string TFakeScale::LastRequest() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lastRequest_;
}

void TFakeScale::Run() {
  struct TPending {
    uint64_t Due;
    std::string Bytes;
  };
  std::vector<TPending> pending;  // in the order they fall due
  std::string request;
  while (!stop_) {
    const uint64_t now = platform::TickCount();
    // Every reply whose time has come is sent, earliest first.
    while (!pending.empty() && pending.front().Due <= now) {
      device_.Write(pending.front().Bytes);
      pending.erase(pending.begin());
    }
    // The loop ends once the master side has been closed.
    if (device_.Master() < 0) return;
    pollfd p = {device_.Master(), POLLIN, 0};
    // The 5 ms poll keeps the loop returning to check stop_ and the due times of pending replies.
    if (poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
    char buffer[64];
    ssize_t n = read(device_.Master(), buffer, sizeof buffer);
    if (n <= 0) continue;  // no reader on the slave side yet
    request.append(buffer, static_cast<size_t>(n));
    // One read may hold several requests or only part of one; each full request is answered, and a
    // remainder waits for more bytes.
    while (request.size() >= requestSize_) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        lastRequest_ = request.substr(0, requestSize_);
      }
      request.erase(0, requestSize_);
      const int index = requests_++;
      // Requests past the end of the script reuse its last reply: with two replies, the third and
      // every later request get the second.
      const TReply& reply = script_[std::min<size_t>(index, script_.size() - 1)];
      if (reply.HangUp) {
        device_.HangUp();
        return;
      }
      if (!reply.Silent) {
        TPending item{platform::TickCount() + reply.DelayMs, reply.Bytes};
        // upper_bound puts the new reply after any with the same due time, so equal times keep
        // request order; a reply delayed by 100 ms is still sent after an undelayed reply to a
        // later request.
        auto at = std::upper_bound(pending.begin(), pending.end(), item,
                                   [](const TPending& a, const TPending& b) { return a.Due < b.Due; });
        pending.insert(at, std::move(item));
      }
    }
  }
}

void TScanLog::Add(const std::string&, const std::string& code) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    codes_.push_back(code);
  }
  // Waiters are woken after the lock is released, so they can take it at once.
  arrived_.notify_all();
}

std::vector<std::string> TScanLog::WaitFor(size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  // The codes are returned whether or not the count was reached; the caller checks the size.
  arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return codes_.size() >= count; });
  return codes_;
}

std::vector<std::string> TScanLog::Codes() {
  std::lock_guard<std::mutex> guard(lock_);
  return codes_;
}


}  // namespace molvan
