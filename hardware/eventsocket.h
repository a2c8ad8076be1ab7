#pragma once
// The event socket: a small TCP server that pushes the status text to every
// connected application client (at connection and after each change, one
// broadcast per pass), pings silent clients and drops those that do not
// answer, and delivers barcode scans to the one client holding the scan
// rights (optionally limited to the scanners it names).
//
// Protocol: one JSON object per line, lines ended by CR LF, both ways.
//
// Limits: only clients the service's IP allow list admits; at most
// kMaxEventClients at once from loopback (the till's own applications) and
// as many again from other hosts, so that clients from the shop's network
// never take the till's own places; a line longer than kMaxEventLine bytes
// closes its client; a client that stops reading is dropped when a send
// times out.
// Every waiting connection is taken in each pass and a refused one closed at
// once, so a flood of them never keeps an allowed client waiting; refusal
// lines are limited per address.
//
// Lifetime: clients are shared. A broadcast snapshot or a scan target keeps
// its client alive until the send has returned (a client told to stop sends
// nothing); the server joins every client thread before it is freed.
//
// Locks: the server's private Lock guards Clients, ScanOwner, AllClients and
// the per-client fields named below; only the server takes it, a client
// reaches its own guarded fields through the server's operations (activity,
// scan filter, claim). No send, log line or context call is made while it is
// held (the context's lock is never taken inside it).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/apiallowlist.h"
#include "framework/logger.h"
#include "platform/datetime.h"
#include "platform/tcpsocket.h"
#include "platform/threads.h"

class TSharedAppContext;

namespace molvan {

class TMolvanAppContext;
class TEventSocketServer;

constexpr size_t kMaxEventClients = 64;
constexpr size_t kMaxEventLine = 64 * 1024;

class TEventClientThread : public platform::TThread, public std::enable_shared_from_this<TEventClientThread> {
 public:
  TEventClientThread(TEventSocketServer& server, std::unique_ptr<platform::TTcpStream> socket);
  ~TEventClientThread() override;

  // Sends one line; nothing once the client is told to stop. A failed send
  // logs a WARN line and stops the client.
  void Send(const std::string& text);
  // "ip:port".
  std::string ClientName() const;

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  // Handles one received line; false when it ends the connection.
  bool HandleLine(std::string line);

  TEventSocketServer& Server;
  std::unique_ptr<platform::TTcpStream> Socket;
  const std::string RemoteIP;
  const int RemotePort;
  const bool FromLoopback;  // which places the client takes

  // Guarded by the server's Lock; read and written by the server only.
  friend class TEventSocketServer;
  platform::TDateTime LastActivity;
  bool PingPending = false;
  platform::TDateTime PingSentAt = 0;
  std::optional<std::vector<std::string>> Devices;  // the scan filter; none: every device
};

class TEventSocketServer : public platform::TThread {
 public:
  // The allow list is the configured whitelist (of ConfigInstance). The
  // thread is not started here: Start after construction.
  TEventSocketServer(TMolvanAppContext* context, std::string advertisedHost, int32_t port, bool enabled,
                     int32_t pingIdleSeconds);
  // Call after the thread has ended: tells every client that the service
  // shuts down, stops them and joins their threads.
  ~TEventSocketServer() override;

  // The context's status-changed callback: only sets a flag.
  void HandleStatusChange(TSharedAppContext* sender);
  // The context's scan callback, on the scanner's thread.
  void HandleScan(const std::string& DeviceName, const std::string& Data);
  void BroadcastStatus(const std::string& Text);
  // A line came from the client: it counts as activity and answers a
  // pending ping.
  void ClientActive(TEventClientThread& Client);
  // The client's "act": Devices becomes its scan filter (none: every
  // device) and it takes the scan rights.
  void ClaimScanRights(const std::shared_ptr<TEventClientThread>& Client,
                       std::optional<std::vector<std::string>> Devices);
  // An "act" with a bad "devices" element: the names read before it become
  // the filter, and no claim is made.
  void SetScanFilter(TEventClientThread& Client, std::optional<std::vector<std::string>> Devices);
  void ClientDisconnected(TEventClientThread* Client);

  // The port bound (useful with port 0); 0 while not listening.
  int BoundPort() const { return BoundPort_.load(); }
  // Clients connected right now.
  size_t ClientCount();
  // Clients admitted at once from loopback, and as many from other hosts
  // (kMaxEventClients); set before Start.
  size_t MaxClients = kMaxEventClients;
  // The longest one send to a client may take (5 s); set before Start.
  int ClientSendTimeoutMs = 5000;

 protected:
  void Execute() override;

 private:
  void TryListen();
  void AcceptNewClients();
  void CheckPings();
  // Joins client threads that have ended.
  void ReapClients();
  // Clients connected right now from loopback (true) or from other hosts.
  size_t ClientsFrom(bool loopback);

  TMolvanAppContext* Context;  // not owned
  const std::string AdvertisedHost;
  const int32_t Port;
  const bool Enabled;
  const int32_t PingIdleSeconds;
  const TIPEntryList AllowedIPs;
  platform::TTcpListener ListenSocket;  // used by the server thread only
  std::string LastListenError;          // server thread only
  std::atomic<int> BoundPort_{0};
  std::atomic<bool> StatusChanged{false};
  TRefusalLog RefusedLog{"Event socket: %d more refused connections from %s"};

  platform::TCriticalSection Lock;  // see the header comment

  std::vector<std::shared_ptr<TEventClientThread>> Clients;     // connection order
  std::shared_ptr<TEventClientThread> ScanOwner;                // none: scans are dropped
  std::vector<std::shared_ptr<TEventClientThread>> AllClients;  // every client thread not yet joined
};

// Stands between the context's callbacks and the server: the main worker
// points the callbacks here before any device worker starts (so they are
// never reassigned while workers read them), attaches the server once it
// exists and detaches it before freeing it. Detach waits for calls in flight.
class TEventForwarder {
 public:
  void Attach(TEventSocketServer* server);
  void Detach();
  void StatusChanged(TSharedAppContext* sender);
  void Scan(const std::string& deviceName, const std::string& data);

 private:
  std::shared_mutex Lock;  // guards Server; shared while a call is forwarded
  TEventSocketServer* Server = nullptr;  // not owned
};

}  // namespace molvan
