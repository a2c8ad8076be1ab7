#include <ibase.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/firebird.h"
#include "platform/firebird_internal.h"
#include "platform/handover.h"
#include "platform/threads.h"

namespace platform {

namespace {

using namespace fbdetail;

constexpr int kMaxEvents = 15;

// Event registrations by key; the key (never reused) is what the callback
// receives, so a late callback of an ended registration finds nothing.
std::mutex registryLock;  // guards registry() and nextRegistration; never held across a library call
uintptr_t nextRegistration = 0;

std::unordered_map<uintptr_t, TFbEventAlerter*>& Registry() {
  static std::unordered_map<uintptr_t, TFbEventAlerter*> registry;
  return registry;
}

uintptr_t AddRegistration(TFbEventAlerter* alerter) {
  std::lock_guard<std::mutex> guard(registryLock);
  uintptr_t key = ++nextRegistration;
  Registry()[key] = alerter;
  return key;
}

void RemoveRegistration(uintptr_t key) {
  std::lock_guard<std::mutex> guard(registryLock);
  Registry().erase(key);
}

// The event parameter block: version, then each name with its length and a
// four-byte little-endian count.
std::string BuildEventBuffer(const std::vector<std::string>& names) {
  std::string buffer(1, static_cast<char>(1));
  for (const auto& name : names) {
    buffer += static_cast<char>(name.size());
    buffer += name;
    buffer.append(4, '\0');
  }
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------- TFbEventAlerter

// Delivers the reports that the callback queued: renews the registration and
// hands the counts to the handler through the hand-over queue. A thread of its
// own, because the callback runs on libfbclient's event thread, which must
// not wait for the queue's drainer.
class TFbEventAlerter::TDeliveryThread : public TThread {
 public:
  explicit TDeliveryThread(TFbEventAlerter& owner) : TThread("FbEventDelivery"), owner_(owner) {}
  ~TDeliveryThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    while (!Terminated() && owner_.DeliverNext()) {
    }
  }
  void TerminatedSet() override {
    std::lock_guard<std::mutex> guard(owner_.reportLock_);
    owner_.stopping_ = true;
    owner_.reportReady_.notify_all();
  }

 private:
  TFbEventAlerter& owner_;
};

// Runs on libfbclient's event thread: copies the report and returns at once.
void FbEventCallback(void* arg, unsigned short length, const unsigned char* updated) {
  uintptr_t key = reinterpret_cast<uintptr_t>(arg);
  std::lock_guard<std::mutex> guard(registryLock);
  auto it = Registry().find(key);
  if (it != Registry().end()) it->second->QueueReport(key, updated, length);
}

TFbEventAlerter::TFbEventAlerter(TFbDatabase& database, std::vector<std::string> eventNames,
                                 TEventHandler handler, THandOverQueue& handOver)
    : database_(database), eventNames_(std::move(eventNames)), handler_(std::move(handler)), handOver_(handOver) {
  if (eventNames_.empty() || eventNames_.size() > kMaxEvents)
    throw EFbError("An event alerter listens for 1 to 15 events");
  for (const auto& name : eventNames_)
    if (name.empty() || name.size() > 255) throw EFbError("Invalid event name: " + name);
}

TFbEventAlerter::~TFbEventAlerter() {
  UnRegisterEvents();
  if (!thread_) return;
  thread_->Terminate();
  // A delivery may be waiting for the hand-over queue, and this thread may be
  // the one that drains it: run the queue while waiting.
  while (!thread_->Finished()) handOver_.CheckSynchronize(10);
  thread_.reset();
}

void TFbEventAlerter::QueueReport(uintptr_t registration, const unsigned char* updated,
                                  unsigned short length) {
  std::lock_guard<std::mutex> guard(reportLock_);
  reports_.emplace_back(
      registration, updated ? std::string(reinterpret_cast<const char*>(updated), length) : std::string());
  reportReady_.notify_all();
}

void SimulateDroppedEventRegistrations() {
  std::lock_guard<std::mutex> guard(registryLock);
  for (const auto& [key, alerter] : Registry()) alerter->QueueReport(key, nullptr, 0);
}

void TFbEventAlerter::RegisterEvents() {
  TCallMark mark(database_, TFbCall::Events);
  std::lock_guard<std::mutex> guard(stateLock_);
  if (registration_ != 0) return;
  database_.RequireHandle();
  if (!thread_) {
    thread_ = std::make_unique<TDeliveryThread>(*this);
    thread_->Start();
  }
  eventBuffer_ = BuildEventBuffer(eventNames_);
  baselineSeen_ = false;
  registration_ = AddRegistration(this);
  ISC_STATUS_ARRAY status;
  ISC_LONG id = 0;
  // The first registration opens the attachment's event connection.
  const TFbSockets::TScope sockets(database_.Sockets());
  if (isc_que_events(status, database_.Handle(), &id, static_cast<short>(eventBuffer_.size()),
                     reinterpret_cast<const ISC_UCHAR*>(eventBuffer_.data()), FbEventCallback,
                     reinterpret_cast<void*>(registration_))) {
    RemoveRegistration(registration_);
    registration_ = 0;
    database_.RaiseError(status);
  }
  eventId_ = id;
  registered_.store(true);
}

void TFbEventAlerter::UnRegisterEvents() {
  // Shown from here: a renewal that a frozen peer holds keeps the lock.
  TCallMark mark(database_, TFbCall::Events);
  std::lock_guard<std::mutex> guard(stateLock_);
  ++cancellations_;
  registered_.store(false);
  if (registration_ == 0) return;
  if (database_.HandleValue() != 0 && !database_.Lost()) {
    ISC_STATUS_ARRAY status;
    ISC_LONG id = eventId_;
    isc_cancel_events(status, database_.Handle(), &id);
  }
  RemoveRegistration(registration_);
  registration_ = 0;
  eventId_ = 0;
}

bool TFbEventAlerter::DeliverNext() {
  std::pair<uintptr_t, std::string> report;
  {
    std::unique_lock<std::mutex> lock(reportLock_);
    reportReady_.wait(lock, [&] { return stopping_ || !reports_.empty(); });
    if (stopping_) return false;
    report = std::move(reports_.front());
    reports_.erase(reports_.begin());
  }

  std::vector<std::pair<std::string, int>> fired;
  uint64_t cancellations = 0;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (report.first != registration_) return true;  // from a registration that has ended
    cancellations = cancellations_;
    if (report.second.empty()) {
      // An empty report: the server has dropped the registration.
      registered_.store(false);
      RemoveRegistration(registration_);
      registration_ = 0;
      eventId_ = 0;
      return true;
    }
    std::string result = eventBuffer_;
    memcpy(result.data(), report.second.data(), std::min(result.size(), report.second.size()));
    ISC_ULONG counts[kMaxEvents] = {};
    isc_event_counts(counts, static_cast<short>(eventBuffer_.size()),
                     reinterpret_cast<ISC_UCHAR*>(eventBuffer_.data()),
                     reinterpret_cast<const ISC_UCHAR*>(result.data()));
    bool baseline = !baselineSeen_;
    baselineSeen_ = true;

    // Renewed before the handler runs, so that posts made meanwhile are
    // counted for the next report.
    ISC_STATUS_ARRAY status;
    ISC_LONG id = 0;
    if (database_.Lost() ||
        isc_que_events(status, database_.Handle(), &id, static_cast<short>(eventBuffer_.size()),
                       reinterpret_cast<const ISC_UCHAR*>(eventBuffer_.data()), FbEventCallback,
                       reinterpret_cast<void*>(registration_))) {
      if (!database_.Lost() && StatusSaysLost(status)) database_.MarkLost();
      registered_.store(false);
      RemoveRegistration(registration_);
      registration_ = 0;
      eventId_ = 0;
    } else {
      eventId_ = id;
    }
    if (!baseline)
      for (size_t i = 0; i < eventNames_.size(); ++i)
        if (counts[i] > 0) fired.emplace_back(eventNames_[i], static_cast<int>(counts[i]));
  }

  for (const auto& firedEvent : fired) {
    // Named copies: structured bindings cannot be captured by the lambda below in every compiler.
    const auto& name = firedEvent.first;
    const auto count = firedEvent.second;
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      if (cancellations_ != cancellations) break;  // UnRegisterEvents was called meanwhile
    }
    bool cancel = false;
    try {
      handOver_.Synchronize([&] {
        delivered_.fetch_add(1);
        handler_(name, count, cancel);
      });
    } catch (...) {
      // The handler's own failure must not end the delivery of later alerts.
    }
    if (cancel) {
      UnRegisterEvents();
      break;
    }
  }
  return true;
}

}  // namespace platform
