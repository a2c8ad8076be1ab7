#pragma once
// Test helpers with system calls of their own: a database host that hangs,
// and a relay to a real one that can be made to hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tervik {

// A listening socket on a port of 127.0.0.1 that the kernel picks; its port
// goes to port.
inline int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return fd;
}

// A TCP server on 127.0.0.1 that accepts connections and never answers: a
// database server that hangs.
class TSilentServer {
 public:
  TSilentServer() {
    fd_ = ListenOnLoopback(port_);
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

// A TCP relay on 127.0.0.1 to a server on 127.0.0.1 (a database server, as
// a network between a till and a receiver). It can stop forwarding on a
// connection while it keeps the connection open: a receiver host that
// accepted a connection and then stopped answering.
class TTcpRelay {
 public:
  explicit TTcpRelay(int targetPort) : target_(targetPort) {
    fd_ = ListenOnLoopback(port_);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(server);
          ::close(client);
          continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        sockets_.push_back(client);
        sockets_.push_back(server);
        const int freezeTurn = freezeTurn_.load();
        pumps_.emplace_back([this, client, server, freezeTurn] { Pump(client, server, freezeTurn); });
      }
    });
  }
  ~TTcpRelay() { Stop(); }
  // Each connection opened from now on stops forwarding either way when
  // its client starts its turn-th exchange, that is, sends after the
  // server's answer to its previous one; what it sends then is held. A login
  // to the test server takes four (the connect, the password proof, the
  // switch to wire encryption, the attach), so turn 5 is the first call on
  // an open attachment. No text of a call can be seen here: the traffic is
  // encrypted from the attach on.
  void FreezeAtClientTurn(int turn) { freezeTurn_ = turn; }
  // Every connection, open or opened later, stops forwarding at its client's
  // next turn: a host that stopped answering on attachments already made.
  void FreezeNow() { freezeAll_ = true; }
  // Connections that stopped forwarding so far.
  int Frozen() const { return frozen_.load(); }
  // Closes every connection, which releases a client still waiting.
  void Stop() {
    if (stop_.exchange(true)) return;
    acceptor_.join();
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& pump : pumps_) pump.join();
    for (int socket : sockets_) ::close(socket);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  // a is the client's end, b the server's.
  void Pump(int a, int b, int freezeTurn) {
    char buffer[65536];
    int turn = 0;
    bool answered = true;  // the server has spoken since the client last did
    bool frozen = false;
    while (!stop_) {
      if (frozen) {
        ::usleep(20000);
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (i == 1) {
          answered = true;
        } else if (answered) {
          answered = false;
          if (++turn == freezeTurn || freezeAll_) {
            frozen = true;
            ++frozen_;
            break;
          }
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(i == 0 ? b : a, buffer + sent, static_cast<size_t>(n - sent));
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> freezeTurn_{0};  // 0: never
  std::atomic<bool> freezeAll_{false};
  std::atomic<int> frozen_{0};
  std::mutex lock_;  // guards sockets_ and pumps_
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace tervik
