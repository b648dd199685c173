// The REST client's kept-alive connections against a scripted HTTP peer on
// loopback that closes them at chosen moments, which the gateway simulator
// never does: after an answer (as an idle limit or a restart would), when
// the next request arrives, and in the middle of an answer.
#include "conbee/http_adapter.h"
#include "process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::conbee {
namespace {

using namespace std::chrono_literals;

// Where the first connection ends; later connections stay open.
enum class Close { AfterFirstAnswer, OnSecondRequest, InSecondAnswer };

// Serves one connection at a time. Answers the n-th request on connection c
// with the body "c<c>r<n>" (kept alive) and records each request as
// "<c> <method> <target> <body>". Every wait is a bounded poll.
class ScriptedHttpPeer {
 public:
  explicit ScriptedHttpPeer(Close mode) : mode_(mode) {
    listenFd_ = tavrel::testing::ListenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpPeer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
  ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

  std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  static void sendAll(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  // One request: its head up to the blank line, then Content-Length bytes.
  bool readRequest(int fd, std::string& pending, std::string& head, std::string& body) {
    auto fill = [&] {
      while (!stop_) {
        if (!readable(fd)) continue;
        char buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(r));
        return true;
      }
      return false;
    };
    std::size_t end = 0;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    head = pending.substr(0, end);
    pending.erase(0, end + 4);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    while (pending.size() < length) {
      if (!fill()) return false;
    }
    body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
  }

  void serve() {
    int connection = 0;
    while (!stop_) {
      if (!readable(listenFd_)) continue;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      session(fd, ++connection);
      ::close(fd);
    }
  }

  void session(int fd, int connection) {
    std::string pending;
    for (int n = 1;; ++n) {
      std::string head;
      std::string body;
      if (!readRequest(fd, pending, head, body)) return;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(std::to_string(connection) + " " + head.substr(0, head.find(" HTTP/")) + " " + body);
      }
      const bool first = connection == 1;
      if (first && n == 2 && mode_ == Close::OnSecondRequest) return;
      const std::string answer = "c" + std::to_string(connection) + "r" + std::to_string(n);
      const std::string whole =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
      if (first && n == 2 && mode_ == Close::InSecondAnswer) {
        sendAll(fd, whole.substr(0, whole.size() - 2));
        return;
      }
      sendAll(fd, whole);
      if (first && n == 1 && mode_ == Close::AfterFirstAnswer) {
        // Gives the client time to put the connection back to the pool
        // before it learns of the close.
        std::this_thread::sleep_for(50ms);
        return;
      }
    }
  }

  const Close mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// A kept-alive connection the peer closed before answering is replaced once,
// transparently and whatever the method; one closed in the middle of an
// answer is an error (the request may have taken effect), and the next
// request goes on a fresh connection.
TEST(HttpKeepAlive, ConnectionClosedByThePeerIsReplacedOnlyBeforeAnyAnswer) {
  struct Case {
    const char* name;
    Close mode;
    bool secondAnswered;
    std::vector<std::string> seenTargets;  // connection and target of each request the peer read
  };
  const Case cases[] = {
      {"closed after its answer", Close::AfterFirstAnswer, true, {"1 /a", "2 /b"}},
      {"closed on the next request", Close::OnSecondRequest, true, {"1 /a", "1 /b", "2 /b"}},
      {"closed in the next answer", Close::InSecondAnswer, false, {"1 /a", "1 /b"}},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "PUT"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + method);
      ScriptedHttpPeer peer(c.mode);
      HttpAdapter http(3s, 1 << 20);
      auto request = [&](const std::string& target) {
        HttpRequest r;
        r.method = method;
        r.url = peer.Url(target);
        if (method == "PUT") r.body = R"({"on":true})";
        return http.Do(r);
      };
      auto [first, firstErr] = request("/a");
      ASSERT_TRUE(firstErr.ok()) << firstErr.error().text;
      EXPECT_EQ(first->body, "c1r1");
      if (c.mode == Close::AfterFirstAnswer) std::this_thread::sleep_for(100ms);

      auto [second, secondErr] = request("/b");
      if (c.secondAnswered) {
        ASSERT_TRUE(secondErr.ok()) << secondErr.error().text;
        EXPECT_EQ(second->statusLine, "200 OK");
        EXPECT_EQ(second->body, "c2r1");
      } else {
        ASSERT_TRUE(secondErr.failed());
        EXPECT_EQ(secondErr.error().text, method + " request failed: the gateway closed the connection in its answer");
        EXPECT_FALSE(second);
      }
      const std::string body = method == "PUT" ? R"({"on":true})" : "";
      std::vector<std::string> want;
      for (const auto& s : c.seenTargets) want.push_back(s.substr(0, 2) + method + s.substr(1) + " " + body);
      EXPECT_EQ(peer.Seen(), want);

      // Whatever happened, the next request finds a working connection.
      auto [third, thirdErr] = request("/c");
      ASSERT_TRUE(thirdErr.ok()) << thirdErr.error().text;
      EXPECT_EQ(third->body, c.secondAnswered ? "c2r2" : "c2r1");
    }
  }
}

}  // namespace
}  // namespace tavrel::conbee
