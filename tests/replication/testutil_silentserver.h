#pragma once
// Test helpers with system calls of their own: a database host that hangs,
// and a relay to a real one that can be made to hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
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
// connection while it keeps the connection open: a host that accepted a
// connection and then stopped answering, or stopped reading.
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
        ++accepted_;
        sockets_.push_back(client);
        sockets_.push_back(server);
        TRule rule;
        if (freezeConnections_ > 0 && (freezeTurn_ > 0 || freezeBytes_ > 0)) {
          rule = {freezeTurn_, freezeBytes_};
          --freezeConnections_;
        }
        pumps_.emplace_back([this, client, server, rule] { Pump(client, server, rule); });
      }
    });
  }
  ~TTcpRelay() { Stop(); }
  // The next connections opened from now on (all of them by default) stop
  // forwarding either way when their client starts its turn-th exchange,
  // that is, sends after the server's answer to its previous one; what it
  // sends then is held. A login to the test server takes four (the connect,
  // the password proof, the switch to wire encryption, the attach), so turn 5
  // is the first call on an open attachment. No text of a call can be seen
  // here: the traffic is encrypted from the attach on.
  void FreezeAtClientTurn(int turn, int connections = INT32_MAX) {
    std::lock_guard<std::mutex> guard(lock_);
    freezeTurn_ = turn;
    freezeBytes_ = 0;
    freezeConnections_ = connections;
  }
  // The same for a client that sends more than bytes in one exchange: the
  // relay stops reading there, as a host that stopped reading would, and the
  // client's send waits once the socket buffers are full (a few MiB here).
  void FreezeAtClientBytes(size_t bytes, int connections = INT32_MAX) {
    std::lock_guard<std::mutex> guard(lock_);
    freezeTurn_ = 0;
    freezeBytes_ = bytes;
    freezeConnections_ = connections;
  }
  // Every connection, open or opened later, stops forwarding at its client's
  // next turn: a host that stopped answering on attachments already made.
  void FreezeNow() { freezeAll_ = true; }
  // The connections that stopped forwarding go on (what they held first),
  // and no connection stops any more: the host answers again.
  void Unfreeze() {
    freezeAll_ = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      freezeConnections_ = 0;
    }
    ++released_;
  }
  // Connections that stopped forwarding so far.
  int Frozen() const { return frozen_.load(); }
  // Connections accepted, and those whose forwarding has ended (a side
  // closed it), so far.
  int Accepted() {
    std::lock_guard<std::mutex> guard(lock_);
    return accepted_;
  }
  int Ended() const { return ended_.load(); }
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
  // When a connection stops forwarding; 0 for never.
  struct TRule {
    int Turn = 0;
    size_t Bytes = 0;
  };

  static bool WriteAll(int fd, const char* data, size_t size) {
    for (size_t sent = 0; sent < size;) {
      const ssize_t w = ::write(fd, data + sent, size - sent);
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
    }
    return true;
  }

  // a is the client's end, b the server's.
  void Pump(int a, int b, TRule rule) {
    Forward(a, b, rule);
    ++ended_;
  }

  void Forward(int a, int b, TRule rule) {
    char buffer[65536];
    int turn = 0;
    size_t turnBytes = 0;
    bool answered = true;  // the server has spoken since the client last did
    bool mayFreeze = true;
    bool frozen = false;
    int frozenAt = 0;  // released_ when it stopped
    std::string held;  // read from the client as it stopped
    while (!stop_) {
      if (frozen) {
        if (released_.load() == frozenAt) {
          ::usleep(20000);
          continue;
        }
        frozen = false;
        mayFreeze = false;
        if (!WriteAll(b, held.data(), held.size())) return;
        held.clear();
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (i == 1) {
          answered = true;
        } else {
          const bool turnStarts = answered;
          if (turnStarts) {
            answered = false;
            ++turn;
            turnBytes = 0;
          }
          turnBytes += static_cast<size_t>(n);
          if (mayFreeze && ((turnStarts && (turn == rule.Turn || freezeAll_)) ||
                            (rule.Bytes > 0 && turnBytes > rule.Bytes))) {
            frozen = true;
            frozenAt = released_.load();
            held.assign(buffer, static_cast<size_t>(n));
            ++frozen_;
            break;
          }
        }
        if (!WriteAll(i == 0 ? b : a, buffer, static_cast<size_t>(n))) return;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int target_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> freezeAll_{false};
  std::atomic<int> frozen_{0};
  std::atomic<int> released_{0};
  std::atomic<int> ended_{0};
  std::mutex lock_;  // guards the fields below
  int freezeTurn_ = 0;
  size_t freezeBytes_ = 0;
  int freezeConnections_ = 0;
  int accepted_ = 0;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// The port of a connection string "host/PORT:/path".
inline int DsnPort(const std::string& dsn) {
  const size_t slash = dsn.find('/'), colon = dsn.find(':');
  return std::stoi(dsn.substr(slash + 1, colon - slash - 1));
}

// The database of a connection string "host/PORT:/path" reached through the relay.
inline std::string DsnThrough(const TTcpRelay& relay, const std::string& dsn) {
  return "127.0.0.1/" + std::to_string(relay.Port()) + dsn.substr(dsn.find(':'));
}

}  // namespace tervik
