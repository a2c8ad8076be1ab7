#pragma once
// Plain TCP for line protocols: a listening socket that waits for one
// connection at a time with a limit, and a connected stream with bounded
// waits.
//
// Rules: every descriptor is close-on-exec and owned by TFileDescriptor.
// Sends never raise SIGPIPE (MSG_NOSIGNAL) and give up after the stream's
// send time-out (5 s unless set), so a peer that stops reading cannot hold a
// sending thread. A read wait can be woken from another thread (Wake), so a
// thread blocked on a quiet peer stops at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/exceptions.h"
#include "platform/filedescriptor.h"

namespace platform {

DECLARE_EXCEPTION(ESocketError, Exception);

class TTcpStream {
 public:
  enum class TWait { twReadable, twTimeout, twWoken };

  // Takes over a connected socket; reads the peer's address once.
  explicit TTcpStream(TFileDescriptor socket);
  ~TTcpStream();
  TTcpStream(const TTcpStream&) = delete;
  TTcpStream& operator=(const TTcpStream&) = delete;

  // Connects to host:port (numeric IPv4) within timeoutMs, from sourceIp when
  // it is not empty. Raises ESocketError.
  static std::unique_ptr<TTcpStream> Connect(const std::string& host, int port, int timeoutMs = 5000,
                                             const std::string& sourceIp = "");

  const std::string& RemoteIP() const { return RemoteIP_; }
  int RemotePort() const { return RemotePort_; }
  // This end's address as "ip:port".
  std::string LocalName() const;

  // Sends every byte or raises ESocketError (peer gone, send time-out).
  // Calls from several threads are serialised, so each call's bytes reach the
  // socket whole.
  void SendAll(std::string_view data);
  // The longest a SendAll may take; set before sends start.
  void SetSendTimeout(int timeoutMs);

  // Waits up to timeoutMs for bytes (or the peer's close) to read.
  TWait WaitReadable(int timeoutMs);
  // Appends what can be read now, at most maxBytes, to buffer. Returns the
  // count; 0 when the peer has closed; -1 when nothing is there yet. Raises
  // ESocketError on a failed connection.
  long ReadSome(std::string& buffer, size_t maxBytes);
  // Wakes a WaitReadable in progress, and every later one.
  void Wake();
  // Ends both directions at once; the peer sees the close.
  void Shutdown();

 private:
  TFileDescriptor Socket;
  TFileDescriptor WakeFd;  // an eventfd, readable once Wake was called
  std::string RemoteIP_;
  int RemotePort_ = 0;
  std::mutex SendLock;  // serialises SendAll callers
  int SendTimeoutMs = 5000;  // read by SendAll under SendLock; set before sends start
};

class TTcpListener {
 public:
  TTcpListener() = default;
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  // Binds address:port (port 0: any free port) with SO_REUSEADDR and
  // listens. False with the reason in errorText ("Address already in use").
  bool Listen(const std::string& address, int port, std::string& errorText);
  bool Listening() const { return Socket.Valid(); }
  // The port actually bound; 0 while not listening.
  int Port() const { return Port_; }
  // Waits up to timeoutMs for one connection; null when none came or the
  // accept failed (the peer went away meanwhile).
  std::unique_ptr<TTcpStream> Accept(int timeoutMs);
  void Close();

 private:
  TFileDescriptor Socket;
  int Port_ = 0;
};

// Opens a connection to 127.0.0.1:port and closes it at once, so that a
// thread waiting to accept on that port wakes. Whether it connects does not
// matter; it waits at most timeoutMs.
void PokeLocalPort(int port, int timeoutMs = 1000);

// True for a loopback address as a peer's address is written:
// 127.0.0.0/8, "::1" or an IPv4-mapped "::ffff:127.x.x.x".
bool IsLoopbackAddress(std::string_view address);

}  // namespace platform
