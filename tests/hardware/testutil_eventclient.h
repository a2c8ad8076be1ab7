#pragma once
// A line client of the event socket for tests: CR LF lines, every wait bounded.

#include <memory>
#include <string>

#include "platform/tcpsocket.h"

namespace molvan {

class TEventTestClient {
 public:
  // Connects to 127.0.0.1:port from sourceIp.
  explicit TEventTestClient(int port, const std::string& sourceIp = "127.0.0.1");
  // The next line without its CR LF; "" when none came within timeoutMs or
  // the server closed the connection (Closed() tells which).
  std::string ReadLine(int timeoutMs = 5000);
  // The next line whose text contains the fragment (others are skipped).
  std::string ReadLineWith(const std::string& fragment, int timeoutMs = 5000);
  // True once the server has closed the connection; waits up to timeoutMs,
  // skipping lines.
  bool WaitClosed(int timeoutMs = 5000);
  bool Closed() const { return Closed_; }
  void Send(const std::string& bytes);
  void SendLine(const std::string& line) { Send(line + "\r\n"); }
  // The "ip:port" the server names this client by.
  std::string Name() const { return Stream->LocalName(); }

 private:
  std::unique_ptr<platform::TTcpStream> Stream;
  std::string Buffer;
  bool Closed_ = false;
};

}  // namespace molvan
