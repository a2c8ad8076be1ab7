#pragma once
// Test helper with system calls of its own: a database host that hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tervik {

// A TCP server on 127.0.0.1 that accepts connections and never answers: a
// database server that hangs.
class TSilentServer {
 public:
  TSilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) {
            clients_.push_back(client);
            ++accepted_;
          }
        }
      }
    });
  }
  ~TSilentServer() { Stop(); }
  // Closes every connection, which releases a client still waiting.
  void Stop() {
    if (stop_.exchange(true)) return;
    thread_.join();
    for (int client : clients_) ::close(client);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // A connection string of a database behind this server.
  std::string Dsn() const { return "127.0.0.1/" + std::to_string(port_) + ":/data/silent.fdb"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;  // touched by the thread only, until it is joined
  std::thread thread_;
};

}  // namespace tervik
