// A minimal MQTT 3.1.1 server on 127.0.0.1 for the few broker answers a
// real mosquitto never gives: a SUBACK refusing a topic (granted QoS 0x80), a
// SUBSCRIBE or CONNECT left unanswered, a CONNACK with a chosen refusal code,
// a refusal of protocol 5 (mosquitto accepts 5). It serves one connection at
// a time:
//   CONNECT    -> an MQTT 5 one, while refuseProtocol5 is set: "unacceptable
//                 protocol version" (3.1.1 code 1), and the connection is
//                 closed and not counted, as a 3.1.1-only broker does;
//                 otherwise CONNACK with connackCode (0 accepts), in 3.1.1
//                 form whatever the protocol, or nothing while silentConnect
//                 is set
//   SUBSCRIBE  -> SUBACK granting QoS 1, 0x80 for topics starting with
//                 "refused/", and no answer at all if one starts with "silent/"
//   PINGREQ    -> PINGRESP; anything else is read and ignored.
// It records every connection and the topics subscribed on it. Every wait
// is bounded by a 100 ms poll so the destructor can stop it.
// Made with a forward port, it is a 3.1.1-only front of a real broker there:
// a CONNECT it does not refuse goes to that broker, and from then on the
// bytes pass unchanged both ways.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace tavrel::jolk::testing {

class ScriptedBroker {
 public:
  explicit ScriptedBroker(int forwardPort = 0) : forwardPort_(forwardPort) {
    listenFd_ = tavrel::testing::ListenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBroker() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  int Port() const { return port_; }
  std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // While set, CONNECT gets no answer.
  std::atomic<bool> silentConnect{false};
  // While set, an MQTT 5 CONNECT is refused as a 3.1.1 broker refuses it.
  std::atomic<bool> refuseProtocol5{true};
  // The CONNACK return code: 0 accepts, 1 to 5 refuse (MQTT 3.1.1).
  std::atomic<uint8_t> connackCode{0};
  // Closes the current connection (as a broker crash would).
  void DropConnection() { drop_ = true; }
  int Connections() {
    std::lock_guard lk(mu_);
    return static_cast<int>(subscribed_.size());
  }
  // Topics subscribed on connection n (0 is the first).
  std::vector<std::string> SubscribedOn(int n) {
    std::lock_guard lk(mu_);
    return n < static_cast<int>(subscribed_.size()) ? subscribed_[n] : std::vector<std::string>{};
  }

 private:
  // Waits up to 100 ms for fd to be readable.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  bool readExact(int fd, uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (stop_ || drop_) return false;
      if (!readable(fd)) continue;
      const ssize_t r = ::recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static void sendAll(int fd, const std::vector<uint8_t>& b) { (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

  // Passes the bytes both ways between the client and the real broker
  // until either side closes or the front stops.
  void relay(int fd, int up) {
    uint8_t buf[16384];
    while (!stop_ && !drop_) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL) != r) return;
      }
    }
  }

  // Connects to the real broker and hands it the CONNECT packet.
  int forward(uint8_t head, const std::vector<uint8_t>& body) {
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(forwardPort_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      return -1;
    }
    std::vector<uint8_t> packet = {head};
    std::size_t len = body.size();
    do {
      uint8_t b = len & 0x7f;
      len >>= 7;
      if (len > 0) b |= 0x80;
      packet.push_back(b);
    } while (len > 0);
    packet.insert(packet.end(), body.begin(), body.end());
    sendAll(up, packet);
    return up;
  }

  void serve() {
    while (!stop_) {
      if (!readable(listenFd_)) continue;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard lk(mu_);
        subscribed_.emplace_back();
      }
      drop_ = false;
      session(fd);
      ::close(fd);
    }
  }

  void session(int fd) {
    while (true) {
      uint8_t head = 0;
      if (!readExact(fd, &head, 1)) return;
      std::size_t len = 0;
      for (int shift = 0; shift < 28; shift += 7) {
        uint8_t b = 0;
        if (!readExact(fd, &b, 1)) return;
        len |= static_cast<std::size_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
      }
      std::vector<uint8_t> body(len);
      if (len > 0 && !readExact(fd, body.data(), len)) return;
      switch (head & 0xf0) {
        case 0x10: {  // CONNECT: protocol name (2 + 4 bytes), then the level
          if (body.size() > 6 && body[6] == 5 && refuseProtocol5) {
            sendAll(fd, {0x20, 0x02, 0x00, 0x01});
            std::lock_guard lk(mu_);
            subscribed_.pop_back();
            return;
          }
          if (forwardPort_ != 0) {
            const int up = forward(head, body);
            if (up < 0) return;
            relay(fd, up);
            ::close(up);
            return;
          }
          if (!silentConnect) sendAll(fd, {0x20, 0x02, 0x00, connackCode.load()});
          break;
        }
        case 0x80: {  // SUBSCRIBE
          std::vector<uint8_t> codes;
          bool silent = false;
          std::size_t pos = 2;
          while (pos + 2 <= body.size()) {
            const std::size_t tl = (std::size_t(body[pos]) << 8) | body[pos + 1];
            const std::string topic(body.begin() + long(pos + 2), body.begin() + long(pos + 2 + tl));
            pos += 2 + tl + 1;
            {
              std::lock_guard lk(mu_);
              subscribed_.back().push_back(topic);
            }
            silent = silent || topic.rfind("silent/", 0) == 0;
            codes.push_back(topic.rfind("refused/", 0) == 0 ? 0x80 : 0x01);
          }
          if (silent) break;
          std::vector<uint8_t> ack = {0x90, static_cast<uint8_t>(2 + codes.size()), body[0], body[1]};
          ack.insert(ack.end(), codes.begin(), codes.end());
          sendAll(fd, ack);
          break;
        }
        case 0xc0:  // PINGREQ
          sendAll(fd, {0xd0, 0x00});
          break;
        case 0xe0:  // DISCONNECT
          return;
        default:
          break;
      }
    }
  }

  const int forwardPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::mutex mu_;
  std::vector<std::vector<std::string>> subscribed_;
  std::thread thread_;
};

}  // namespace tavrel::jolk::testing
