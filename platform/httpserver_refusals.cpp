// Connections from addresses the header check refuses whatever they send:
// one thread serves them all, reading their request heads side by side.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/asciitext.h"
#include "platform/httpserver_internal.h"
#include "platform/threads.h"

namespace platform {

using namespace httpdetail;

namespace {

using TClock = std::chrono::steady_clock;

// After its answer a connection is read a little longer, so that closing it
// does not reset it before the client has read the answer.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr size_t kDrainMaxBytes = 64 * 1024;

bool KnownMethod(std::string_view method) {
  for (const char* known : {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"})
    if (method == known) return true;
  return false;
}

// The request line and headers of a checked header block; false when the
// request line is not "METHOD TARGET VERSION".
bool ParseHead(const std::string& block, THttpRequest& request) {
  size_t pos = block.find("\r\n");
  const std::string line = block.substr(0, pos);
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string::npos || first == last) return false;
  request.Method = line.substr(0, first);
  SetTarget(request, line.substr(first + 1, last - first - 1));
  request.Version = line.substr(last + 1);
  for (pos += 2; pos < block.size();) {
    const size_t end = block.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string header = block.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = header.find(':');
    std::string value = header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    request.Headers.emplace(header.substr(0, colon), value);
  }
  return true;
}

}  // namespace

struct TRefusalPoller::TPending {
  TFileDescriptor Fd;
  std::string Address;
  std::string Bytes;  // read so far
  TClock::time_point Deadline;
  bool Answered = false;  // the answer is out; what still comes is read and dropped
  size_t Drained = 0;
};

TRefusalPoller::TRefusalPoller(THttpServer::TCore& core, THandOver handOver)
    : core_(core), handOver_(std::move(handOver)) {}

TRefusalPoller::~TRefusalPoller() {
  Join();
}

bool TRefusalPoller::Start(std::string& errorText) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    errorText = std::string("cannot create a pipe: ") + strerror(errno);
    return false;
  }
  wakeRead_.Reset(ends[0]);
  wakeWrite_.Reset(ends[1]);
  // Set before the thread starts: it ends at once when it finds it unset.
  running_ = true;
  try {
    thread_ = StartJoinableThread([this] { Run(); });
  } catch (const std::exception& e) {
    running_ = false;
    errorText = std::string("cannot start the refusing thread: ") + e.what();
    return false;
  }
  return true;
}

void TRefusalPoller::Add(TFileDescriptor connection, const std::string& address) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Beyond the bound the oldest not yet taken goes; the thread drops its
    // oldest when it holds too many.
    if (incoming_.size() >= kMaxPending) incoming_.erase(incoming_.begin());
    TPending pending;
    pending.Fd = std::move(connection);
    pending.Address = address;
    pending.Deadline = TClock::now() + std::chrono::seconds(core_.limits.HeaderDeadlineSeconds);
    incoming_.push_back(std::move(pending));
  }
  const char byte = 0;
  (void)!::write(wakeWrite_.Get(), &byte, 1);
}

void TRefusalPoller::Join() {
  if (!running_.exchange(false)) return;
  const char byte = 0;
  (void)!::write(wakeWrite_.Get(), &byte, 1);
  pthread_join(thread_, nullptr);
}

void TRefusalPoller::Answer(TPending& pending, const std::string& answer) {
  (void)send(pending.Fd.Get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(pending.Fd.Get(), SHUT_WR);
  pending.Answered = true;
  pending.Bytes.clear();
  pending.Deadline = TClock::now() + kDrainTime;
}

bool TRefusalPoller::Read(TPending& pending) {
  std::array<char, 4096> buffer;
  for (;;) {
    const size_t room = pending.Answered ? buffer.size()
                                         : std::min(buffer.size(), TConnectionStream::kBufferSize - pending.Bytes.size());
    if (room == 0) break;
    const ssize_t n = recv(pending.Fd.Get(), buffer.data(), room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;  // the client has gone, or its head ended unfinished
    if (pending.Answered) {
      pending.Drained += static_cast<size_t>(n);
      if (pending.Drained > kDrainMaxBytes) return true;
      continue;
    }
    pending.Bytes.append(buffer.data(), static_cast<size_t>(n));
    if (pending.Bytes.find("\r\n\r\n") != std::string::npos) break;
  }
  if (pending.Answered) return false;
  const size_t end = pending.Bytes.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 > core_.limits.MaxHeaderBytes) {
    if (pending.Bytes.size() > core_.limits.MaxHeaderBytes ||
        pending.Bytes.size() >= TConnectionStream::kBufferSize)
      Answer(pending, RawErrorResponse(431, StatusText(431)));
    return false;
  }
  std::string block = pending.Bytes.substr(0, end + 4);
  THttpRequest request;
  int failure = CheckHeaderBlock(block);
  if (failure == 0 && !ParseHead(block, request)) failure = 400;
  if (failure != 0) {
    Answer(pending, RawErrorResponse(failure, StatusText(failure)));
    return false;
  }
  if (!KnownMethod(request.Method)) {
    Answer(pending, RawErrorResponse(405, StatusText(405)));
    return false;
  }
  request.RemoteIP = pending.Address;
  THttpResponse response;
  size_t bodyLimit = core_.limits.MaxBodyBytes;
  bool admitted = true;
  if (core_.headerCheck) {
    try {
      admitted = core_.headerCheck(request, response, bodyLimit);
    } catch (...) {
      admitted = false;
      response = THttpResponse();
      response.Status = 500;
      response.ContentType = "application/json";
      response.Body = ErrorBody("Internal server error");
    }
  }
  if (admitted) {
    // Taken after all: served as any other connection, from its first byte.
    handOver_(std::move(pending.Fd), pending.Address, std::move(pending.Bytes));
    return true;
  }
  Answer(pending, RawResponse(response, request.Method != "HEAD"));
  return false;
}

void TRefusalPoller::Run() {
  std::vector<TPending> pending;
  std::vector<pollfd> fds;
  while (!core_.stopping.load() && running_) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto& added : incoming_) pending.push_back(std::move(added));
      incoming_.clear();
    }
    if (pending.size() > kMaxPending)
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending.size() - kMaxPending));
    auto wait = std::chrono::milliseconds(kPollStepMs);
    const auto now = TClock::now();
    fds.assign(1, pollfd{wakeRead_.Get(), POLLIN, 0});
    for (const auto& p : pending) {
      fds.push_back(pollfd{p.Fd.Get(), POLLIN, 0});
      const auto left = std::max(p.Deadline - now, TClock::duration::zero());
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      char drain[256];
      while (::read(wakeRead_.Get(), drain, sizeof drain) > 0) {
      }
    }
    const auto after = TClock::now();
    size_t kept = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      TPending& p = pending[i];
      bool done = fds[i + 1].revents != 0 && Read(p);
      if (!done && after >= p.Deadline) {
        // Too slow a head is answered 408 when it brought anything; a
        // connection that sent nothing gets no answer.
        if (!p.Answered && !p.Bytes.empty()) {
          const std::string answer = RawErrorResponse(408, StatusText(408));
          (void)send(p.Fd.Get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        done = true;
      }
      if (!done && kept != i) pending[kept] = std::move(p);
      if (!done) ++kept;
    }
    pending.resize(kept);
  }
}

}  // namespace platform
