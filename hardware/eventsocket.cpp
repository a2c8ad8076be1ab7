/*
 * Pushes service events to TCP clients as JSON lines ending in CRLF. The server thread accepts
 * connections that pass the whitelist and a separate client limit for loopback and remote origins,
 * and sends each new client the current status first. It then broadcasts status changes flagged by
 * HandleStatusChange, pings idle clients, drops those that stay silent, and joins finished client
 * threads. Each client thread reads lines; any non-empty line counts as activity, and an "act"
 * message claims the single scan ownership, optionally limited to a list of device names.
 * HandleScan forwards a scanner's code only to that owner. Clients, AllClients and ScanOwner are
 * shared under Lock.
 */
#include "hardware/eventsocket.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "framework/baseconfig.h"
#include "framework/logger.h"
#include "hardware/molvancontext.h"
#include "platform/asciitext.h"
#include "platform/json.h"

namespace molvan {

namespace {

constexpr const char* kPingMessage = "{\"type\":\"ping\"}";
constexpr const char* kAckMessage = "{\"type\":\"ack\"}";
constexpr const char* kShutdownMessage = "{\"type\":\"shutdown\"}";
constexpr int kClientWaitMs = 500;     // a stop request is seen within this
constexpr int kLinePieceWaitMs = 100;  // longest wait for the rest of a line
constexpr size_t kReadChunk = 16 * 1024;
constexpr int kListenRetryPasses = 10;  // a failed bind is tried again about every second

// Whole seconds between two times: the absolute difference plus half a
// millisecond, truncated.
int64_t WholeSecondsBetween(platform::TDateTime a, platform::TDateTime b) {
  // The difference is in days, so it is scaled to seconds; the half millisecond absorbs rounding,
  // for example 1.9996 s gives 2 while 1.999 s gives 1.
  return static_cast<int64_t>(std::fabs(a - b) * 86400.0 + 0.0005);
}

std::string ConfiguredWhitelist() {
  return ConfigInstance ? ConfigInstance->Whitelist : std::string("127.0.0.1");
}

}  // namespace

// ---------------------------------------------------------------------------
// Client

TEventClientThread::TEventClientThread(TEventSocketServer& server, std::unique_ptr<platform::TTcpStream> socket)
    : platform::TThread("EventClient"),
      Server(server),
      Socket(std::move(socket)),
      RemoteIP(Socket->RemoteIP()),
      RemotePort(Socket->RemotePort()),
      FromLoopback(platform::IsLoopbackAddress(RemoteIP)),
      LastActivity(platform::Now()) {}

TEventClientThread::~TEventClientThread() {
  // Terminate wakes the client's read wait through TerminatedSet, so WaitFor does not sit out the
  // 500 ms wait.
  Terminate();
  WaitFor();
}

std::string TEventClientThread::ClientName() const {
  return RemoteIP + ":" + std::to_string(RemotePort);
}

void TEventClientThread::TerminatedSet() {
  // A WaitReadable in progress then returns twWoken, and Execute leaves its loop at once.
  Socket->Wake();
}

void TEventClientThread::Send(const std::string& text) {
  // Once the client is ending, sends become no-ops, so broadcasts and scans never write to a dead
  // connection.
  if (Terminated()) return;
  try {
    // A failed or timed-out send terminates this client; its own thread then disconnects it and
    // releases any scan ownership.
    Socket->SendAll(text + "\r\n");
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llWarn, "Event socket: send error to %s: %s", {ClientName(), e.what()});
    Terminate();
  }
}

void TEventClientThread::Execute() {
  std::string buffer;
  // Reads one piece into the buffer; false once the peer has closed or the
  // connection failed.
  auto readPiece = [&]() {
    try {
      // ReadSome returning 0 means the peer closed the connection; a read error is treated the
      // same.
      return Socket->ReadSome(buffer, kReadChunk) != 0;
    } catch (const std::exception&) {
      return false;
    }
  };
  bool running = true;
  while (running && !Terminated()) {
    const auto wait = Socket->WaitReadable(kClientWaitMs);
    if (wait == platform::TTcpStream::TWait::twWoken) break;
    // On a timeout the loop only re-checks Terminated; silence is handled by the server's ping
    // logic.
    if (wait == platform::TTcpStream::TWait::twTimeout) continue;
    // Even when the peer has closed, the lines already buffered are still handled before the
    // connection ends.
    bool open = readPiece();
    for (;;) {
      // Every complete line received so far is handled now.
      size_t end;
      while (running && (end = buffer.find("\r\n")) != std::string::npos) {
        // An over-long complete line stops the handling here; the check below then still finds its
        // CRLF and closes the connection.
        if (end > kMaxEventLine) break;
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        running = HandleLine(std::move(line));
      }
      if (!running) break;
      // This covers both cases: a complete line over the limit, or a partial line that already
      // exceeds kMaxEventLine without its CRLF.
      if (buffer.find("\r\n") != std::string::npos || buffer.size() > kMaxEventLine) {
        AppLogger->LogFmt(llWarn, "Event socket: client %s sent a line longer than %d bytes",
                          {ClientName(), static_cast<int>(kMaxEventLine)});
        running = false;
        break;
      }
      if (!open) {
        running = false;
        break;
      }
      // With no partial line left, control returns to the outer 500 ms wait.
      if (buffer.empty()) break;
      // Part of a line: its rest must follow within the piece wait.
      if (Socket->WaitReadable(kLinePieceWaitMs) != platform::TTcpStream::TWait::twReadable) {
        running = false;
        break;
      }
      open = readPiece();
    }
  }
  // Later sends (a scan target, a snapshot) send nothing from here on.
  Terminate();
  AppLogger->LogFmt(llInfo, "Event socket: client %s disconnected", {ClientName()});
  // This removes the client from Clients and releases scan ownership; the thread object stays in
  // AllClients until ReapClients joins it.
  Server.ClientDisconnected(this);
}

bool TEventClientThread::HandleLine(std::string line) {
  line = std::string(platform::Trim(line));
  // A blank or whitespace-only line returns false, which ends the connection.
  if (line.empty()) return false;
  // Any other line resets the idle time and clears a pending ping, so every message also answers a
  // ping.
  Server.ClientActive(*this);
  // A line that is not JSON, not an object or not an "act" only counts as
  // activity (it answers a ping).
  platform::TJsonValue value;
  if (!platform::TryParseJson(line, value) || !value.IsObject()) return true;
  const platform::TJsonValue* type = value.Find("type");
  if (!type || !type->IsString() || type->AsString() != "act") return true;
  // The filter stays unset when "devices" is missing, not an array, or empty; an unset filter
  // admits every device.
  std::optional<std::vector<std::string>> filter;
  const platform::TJsonValue* devices = value.Find("devices");
  if (devices && devices->IsArray() && devices->Count() > 0) {
    filter.emplace();
    for (const auto& item : devices->Items()) {
      if (item.IsString()) {
        filter->push_back(item.AsString());
      } else if (item.IsNumber() || item.IsBoolean()) {
        // Numbers and booleans become their JSON text, for example 7 becomes "7" and true becomes
        // "true".
        filter->push_back(item.ToString());
      } else {
        // The names before it stay; the claim is not made.
        Server.SetScanFilter(*this, std::move(filter));
        return true;
      }
    }
  }
  Server.ClaimScanRights(shared_from_this(), std::move(filter));
  return true;
}

// ---------------------------------------------------------------------------
// Server

TEventSocketServer::TEventSocketServer(TMolvanAppContext* context, std::string advertisedHost, int32_t port,
                                       bool enabled, int32_t pingIdleSeconds)
    : platform::TThread("EventSocketServer"),
      Context(context),
      AdvertisedHost(std::move(advertisedHost)),
      Port(port),
      Enabled(enabled),
      PingIdleSeconds(pingIdleSeconds),
      AllowedIPs(ParseAllowedIPs(ConfiguredWhitelist())) {}

TEventSocketServer::~TEventSocketServer() {
  // The server thread is joined first, so no accept, broadcast or reap runs at the same time as
  // the teardown below.
  Terminate();
  WaitFor();
  BroadcastStatus(kShutdownMessage);
  std::vector<std::shared_ptr<TEventClientThread>> all;
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    // The list is copied and the clients are stopped outside Lock, because each client thread
    // takes Lock in ClientDisconnected while it ends.
    all = AllClients;
  }
  // Each client ends within its read wait (woken at once) and leaves the
  // list under Lock, which is still valid while they are joined here; the
  // scan rights owner releases its rights on the way, as at any disconnect.
  for (auto& client : all) client->Terminate();
  for (auto& client : all) client->WaitFor();
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    Clients.clear();
    ScanOwner.reset();
    AllClients.clear();
  }
  ListenSocket.Close();
}

void TEventSocketServer::HandleStatusChange(TSharedAppContext*) {
  // This only raises a flag. The server thread sends the status on its next pass, so several
  // changes within about 100 ms give a single broadcast.
  StatusChanged.store(true);
}

size_t TEventSocketServer::ClientCount() {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  return Clients.size();
}

size_t TEventSocketServer::ClientsFrom(bool loopback) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  // MaxClients is applied to loopback and remote clients separately, so remote clients cannot use
  // up the loopback slots.
  return std::count_if(Clients.begin(), Clients.end(),
                       [loopback](const auto& client) { return client->FromLoopback == loopback; });
}

void TEventSocketServer::Execute() {
  if (!Enabled) {
    AppLogger->Log(llInfo, "Event socket: disabled");
    // SleepFor returns true once terminated, so a disabled server idles until it is stopped.
    while (!SleepFor(500)) {
    }
    return;
  }
  TryListen();
  int passesSinceTry = 0;
  while (!Terminated()) {
    // A failed bind is retried once every 10 passes of about 100 ms each.
    if (!ListenSocket.Listening() && ++passesSinceTry >= kListenRetryPasses) {
      passesSinceTry = 0;
      TryListen();
    }
    AcceptNewClients();
    // The flag is cleared before the status is built, so a change made during the broadcast
    // triggers one more on the next pass.
    if (StatusChanged.exchange(false)) BroadcastStatus(Context->BuildEventStatus());
    CheckPings();
    ReapClients();
    RefusedLog.Flush();
    if (SleepFor(100)) break;
  }
  RefusedLog.Flush(true);
  AppLogger->Log(llInfo, "Event socket: server stopped");
}

void TEventSocketServer::TryListen() {
  std::string error;
  if (ListenSocket.Listen("0.0.0.0", Port, error)) {
    // The bound port is published atomically for readers on other threads.
    BoundPort_.store(ListenSocket.Port());
    LastListenError.clear();
    AppLogger->LogFmt(llInfo, "Event socket: listening on port %d, advertised as %s:%d",
                      {Port, AdvertisedHost, Port});
    return;
  }
  // Logged once per reason, not on every retry.
  if (error != LastListenError) {
    AppLogger->LogFmt(llError, "Event socket: cannot listen on port %d: %s", {Port, error});
    LastListenError = error;
  }
}

void TEventSocketServer::AcceptNewClients() {
  // Every waiting connection in this pass: a flood of refused ones is closed
  // at once and never keeps an allowed client waiting for a later pass.
  while (std::unique_ptr<platform::TTcpStream> stream = ListenSocket.Accept(0)) {
    const std::string address = stream->RemoteIP();
    const std::string name = address + ":" + std::to_string(stream->RemotePort());
    // A refused stream is destroyed at continue, when its unique_ptr goes out of scope.
    if (!IsIPAllowed(AllowedIPs, address)) {
      if (RefusedLog.Logged(address))
        AppLogger->LogFmt(llWarn, "Event socket: client %s refused (address not allowed)", {name});
      continue;
    }
    // Only this thread adds clients, so the count cannot grow between this check and the push
    // below.
    if (ClientsFrom(platform::IsLoopbackAddress(address)) >= MaxClients) {
      if (RefusedLog.Logged(address))
        AppLogger->LogFmt(llWarn, "Event socket: client %s refused (too many clients)", {name});
      continue;
    }
    // This bounds how long a Send to this client can block the sending thread.
    stream->SetSendTimeout(ClientSendTimeoutMs);
    auto client = std::make_shared<TEventClientThread>(*this, std::move(stream));
    size_t total;
    {
      std::lock_guard<platform::TCriticalSection> guard(Lock);
      // Clients holds the live clients used for broadcasts, pings and scans; AllClients keeps
      // every thread until it is joined.
      Clients.push_back(client);
      AllClients.push_back(client);
      total = Clients.size();
    }
    // The status goes out before the client's thread reads, so it is always
    // the first line the client gets (an early "act" is answered after it).
    client->Send(Context->BuildEventStatus());
    client->Start();
    AppLogger->LogFmt(llInfo, "Event socket: client %s connected (%d total)",
                      {name, static_cast<int>(total)});
  }
}

void TEventSocketServer::BroadcastStatus(const std::string& Text) {
  std::vector<std::shared_ptr<TEventClientThread>> snapshot;
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    // Sending happens from a snapshot, outside Lock, so a slow client never holds the lock during
    // the broadcast.
    snapshot = Clients;
  }
  AppLogger->LogFmt(llInfo, "Broadcasting status change for %d clients", {static_cast<int>(snapshot.size())});
  for (auto& client : snapshot) client->Send(Text);
}

void TEventSocketServer::CheckPings() {
  const platform::TDateTime now = platform::Now();
  std::vector<std::shared_ptr<TEventClientThread>> toPing, toDrop;
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    for (auto& client : Clients) {
      if (client->Terminated()) continue;
      if (client->PingPending) {
        // For example, with PingIdleSeconds 30 a client silent for 30 s is pinged, and dropped if
        // no line arrives within the next 2 s.
        if (WholeSecondsBetween(now, client->PingSentAt) >= 2) toDrop.push_back(client);
      } else if (WholeSecondsBetween(now, client->LastActivity) >= PingIdleSeconds) {
        client->PingPending = true;
        client->PingSentAt = now;
        toPing.push_back(client);
      }
    }
  }
  // The pings are sent after Lock is released, for the same reason as in BroadcastStatus.
  for (auto& client : toPing) client->Send(kPingMessage);
  for (auto& client : toDrop) {
    AppLogger->LogFmt(llInfo, "Event socket: client %s dropped (ping timeout)", {client->ClientName()});
    // Terminate wakes the client's read; its thread then disconnects itself.
    client->Terminate();
  }
}

void TEventSocketServer::ReapClients() {
  std::vector<std::shared_ptr<TEventClientThread>> ended;
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    for (auto it = AllClients.begin(); it != AllClients.end();) {
      // Finished threads are taken out under the lock but joined outside it; their WaitFor returns
      // at once.
      if ((*it)->Finished()) {
        ended.push_back(std::move(*it));
        it = AllClients.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& client : ended) client->WaitFor();
}

void TEventSocketServer::ClientActive(TEventClientThread& Client) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  Client.LastActivity = platform::Now();
  Client.PingPending = false;
}

void TEventSocketServer::SetScanFilter(TEventClientThread& Client, std::optional<std::vector<std::string>> Devices) {
  std::lock_guard<platform::TCriticalSection> guard(Lock);
  Client.Devices = std::move(Devices);
}

void TEventSocketServer::ClaimScanRights(const std::shared_ptr<TEventClientThread>& Client,
                                         std::optional<std::vector<std::string>> Devices) {
  std::shared_ptr<TEventClientThread> previous;
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    // The filter is replaced even when this client already owns the rights; a repeated claim logs
    // nothing but is still acknowledged.
    Client->Devices = std::move(Devices);
    previous = ScanOwner;
    ScanOwner = Client;
  }
  if (!previous) {
    AppLogger->LogFmt(llInfo, "Event socket: scan rights claimed by %s", {Client->ClientName()});
  } else if (previous != Client) {
    AppLogger->LogFmt(llInfo, "Event socket: scan rights %s -> %s", {previous->ClientName(), Client->ClientName()});
  }
  Client->Send(kAckMessage);
}

void TEventSocketServer::ClientDisconnected(TEventClientThread* Client) {
  bool released = false;
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    // Raw pointers are compared because the client passes this.
    if (ScanOwner.get() == Client) {
      ScanOwner.reset();
      released = true;
    }
    for (auto it = Clients.begin(); it != Clients.end(); ++it) {
      if (it->get() == Client) {
        Clients.erase(it);
        break;
      }
    }
  }
  if (released) AppLogger->Log(llInfo, "Event socket: scan rights released (owner disconnected)");
}

void TEventSocketServer::HandleScan(const std::string& DeviceName, const std::string& Data) {
  std::shared_ptr<TEventClientThread> target;
  {
    std::lock_guard<platform::TCriticalSection> guard(Lock);
    target = ScanOwner;
    if (target && target->Devices) {
      bool admitted = false;
      // Device names match case-insensitively; a scan from a device not on the list is dropped
      // even though an owner exists.
      for (const auto& name : *target->Devices) admitted = admitted || platform::AsciiSameText(name, DeviceName);
      if (!admitted) target.reset();
    }
  }
  if (!target) {
    AppLogger->LogFmt(llInfo, "Event socket: scan \"%s\" from %s dropped (no active owner)",
                      {LogText(Data), DeviceName});
    return;
  }
  platform::TJsonValue message = platform::TJsonValue::Object();
  message.AddPair("type", platform::TJsonValue::String("scan"));
  message.AddPair("device", platform::TJsonValue::String(DeviceName));
  message.AddPair("data", platform::TJsonValue::String(Data));
  AppLogger->LogFmt(llInfo, "Event socket: scan \"%s\" from %s -> %s",
                    {LogText(Data), DeviceName, target->ClientName()});
  // The scan is sent after Lock is released; a failing send ends the owner's connection.
  target->Send(message.ToString());
}

// ---------------------------------------------------------------------------
// Forwarder

void TEventForwarder::Attach(TEventSocketServer* server) {
  // The exclusive lock waits for any StatusChanged or Scan call still running, so once Detach
  // returns no call reaches the server and it may be destroyed.
  std::unique_lock<std::shared_mutex> guard(Lock);
  Server = server;
}

void TEventForwarder::Detach() {
  std::unique_lock<std::shared_mutex> guard(Lock);
  Server = nullptr;
}

void TEventForwarder::StatusChanged(TSharedAppContext* sender) {
  std::shared_lock<std::shared_mutex> guard(Lock);
  if (Server) Server->HandleStatusChange(sender);
}

void TEventForwarder::Scan(const std::string& deviceName, const std::string& data) {
  std::shared_lock<std::shared_mutex> guard(Lock);
  if (Server) Server->HandleScan(deviceName, data);
}

}  // namespace molvan
