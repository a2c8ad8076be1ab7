/*
 * Raw HTTP/1.1 client helpers for loopback tests. RawExchange connects through ConnectFrom, sends
 * every byte, reads until close or timeout and hands the text to ParseAnswer. ReadAnswer instead
 * polls one connection until a head and its Content-Length body are whole, while CollectAnswers
 * drains many connections without blocking. RequestText builds the requests they send, and
 * FindFreePort picks a random bindable port between 10000 and the start of the kernel's outgoing
 * range.
 */
#include "common/rawhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/loopback.h"

TRawResponse RawExchange(int port, const std::string& bytes, const std::string& sourceIp,
                         int timeoutSeconds) {
  TRawResponse result;
  const int fd = ConnectFrom(sourceIp, port);
  // Status stays 0 when no connection could be made.
  if (fd < 0) return result;
  timeval timeout{timeoutSeconds, 0};
  // SO_RCVTIMEO bounds each recv, so a server that never closes ends the read loop after
  // timeoutSeconds of silence.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send stops sending, but whatever the server answered is still read.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return ParseAnswer(answer);
}

TRawResponse ParseAnswer(const std::string& text) {
  TRawResponse result;
  const size_t end = text.find("\r\n\r\n");
  // Status stays 0 unless the text starts with "HTTP/1.1 " and has a blank line ending the head.
  if (text.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return result;
  // The three digits after the version; for example, "HTTP/1.1 404 Not Found" gives 404.
  result.Status = std::stoi(text.substr(9, 3));
  result.Head = text.substr(0, end);
  // Body is everything after the head; Content-Length is not checked here.
  result.Body = text.substr(end + 4);
  return result;
}

size_t CollectAnswers(const std::vector<int>& fds, std::vector<std::string>& texts,
                      std::vector<bool>& ended) {
  texts.resize(fds.size());
  // resize keeps earlier values, so repeated calls skip connections already ended and keep
  // appending to texts.
  ended.resize(fds.size(), false);
  char buffer[4096];
  size_t count = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    while (!ended[i]) {
      const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        texts[i].append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      } else {
        // Zero bytes, meaning the server closed, or any other error marks the connection ended.
        ended[i] = true;
      }
    }
    if (ended[i]) ++count;
  }
  return count;
}

TRawResponse ReadAnswer(int fd, int timeoutMs) {
  TRawResponse result;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  for (;;) {
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos && text.compare(0, 9, "HTTP/1.1 ") == 0) {
      const std::string head = text.substr(0, end);
      size_t length = 0;
      // Only these two spellings are recognised, and both are 18 characters long, so at + 18 is
      // where the value starts. Without either of them the body length is 0.
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        const size_t at = head.find(name);
        if (at != std::string::npos) length = std::stoul(head.substr(at + 18));
      }
      // Waits until the whole body has arrived; for example, a head ending at 40 with length 5
      // needs 40 + 4 + 5 = 49 bytes.
      if (text.size() >= end + 4 + length) {
        result.Status = std::stoi(text.substr(9, 3));
        result.Head = head;
        result.Body = text.substr(end + 4, length);
        return result;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return result;
    pollfd pfd{fd, POLLIN, 0};
    // Polls in slices of at most 50 ms so that the deadline is rechecked; a poll timeout or error
    // loops back.
    if (::poll(&pfd, 1, static_cast<int>(std::min<long>(left, 50))) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A close or error before the answer is whole returns Status 0.
    if (n <= 0) return result;
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::string RequestText(const std::string& method, const std::string& target, const std::string& key,
                        const std::string& extraHeaders, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!key.empty()) text += "X-API-KEY: " + key + "\r\n";
  text += extraHeaders;
  // A POST always carries Content-Length, 0 for an empty body; other methods carry it only when
  // there is a body.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

namespace {

// The lowest port the kernel gives outgoing connections; 32768 when unknown.
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  // Reads the first number of the range file; for example, "32768 60999" gives 32768.
  return range >> low >> high && low > 0 ? low : 32768;
}

bool CanBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Binding to INADDR_ANY also fails when the port is held on any single address.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

int FindFreePort() {
  // Picked below the kernel's range for outgoing connections: a port of that
  // range, free a moment ago, may be any test's client end before the server
  // under test binds it.
  constexpr int kLowest = 10000;
  const int high = EphemeralLow();
  // Fewer than 1000 ports between 10000 and the start of the range counts as no room.
  if (high - kLowest < 1000) throw std::runtime_error("no port range below the outgoing connections' ports");
  // Each thread has its own generator, seeded once, so parallel callers share no state.
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(kLowest, high - 1);
  // Up to 1000 random tries; a port returned is only known to have been free at the moment of the
  // test bind.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = pick(random);
    if (CanBind(port)) return port;
  }
  throw std::runtime_error("no free port found");
}
