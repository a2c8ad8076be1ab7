/*
 * Reads CR LF lines from a TCP connection to the event socket, with every wait bounded by a
 * deadline. ReadLine hands out lines already in Buffer and reads more only when no full line is
 * there, so bytes after a line are kept for the next call. ReadLineWith and WaitClosed are built
 * on ReadLine and share its Buffer and Closed_ state. Once the connection is seen closed, no
 * further reads are tried.
 */
#include "hardware/testutil_eventclient.h"

#include <chrono>
#include <exception>

namespace molvan {

namespace {

// Milliseconds left until the deadline, clamped at zero; 0 also means the time is up.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TEventTestClient::TEventTestClient(int port, const std::string& sourceIp)
    : Stream(platform::TTcpStream::Connect("127.0.0.1", port, 5000, sourceIp)) {}

std::string TEventTestClient::ReadLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A full line already buffered is returned even after a close, so lines that came before the
    // server closed are not lost.
    const size_t end = Buffer.find("\r\n");
    if (end != std::string::npos) {
      std::string line = Buffer.substr(0, end);
      Buffer.erase(0, end + 2);
      return line;
    }
    if (Closed_) return "";
    const int left = RemainingMs(deadline);
    if (left == 0 || Stream->WaitReadable(left) != platform::TTcpStream::TWait::twReadable) return "";
    try {
      // A read of zero bytes and a read error both count as the server having closed the
      // connection.
      if (Stream->ReadSome(Buffer, 65536) == 0) Closed_ = true;
    } catch (const std::exception&) {
      Closed_ = true;
    }
  }
}

std::string TEventTestClient::ReadLineWith(const std::string& fragment, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::string line = ReadLine(RemainingMs(deadline));
    // An empty result ends the search with "", whether it came from a time-out, a close or an
    // empty line.
    if (line.empty()) return "";
    if (line.find(fragment) != std::string::npos) return line;
  }
}

bool TEventTestClient::WaitClosed(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Closed_ && RemainingMs(deadline) > 0) ReadLine(RemainingMs(deadline));
  return Closed_;
}

void TEventTestClient::Send(const std::string& bytes) {
  Stream->SendAll(bytes);
}

}  // namespace molvan
