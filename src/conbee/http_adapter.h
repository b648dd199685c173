// Thin HTTP/1.1 client (Boost.Beast) for the gateway's REST calls: one
// request in, the status, status line and body out, every failure as an
// error value. Plain HTTP only, never through a proxy: the gateway is on the
// local network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace tavrel::conbee {

struct HttpRequest {
  std::string method;  // an HTTP token: "GET", "PUT", "POST", "DELETE"
  std::string url;     // "http://host[:port]/target"
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; absent means no body
  // HTTP Basic credentials; the adapter builds the Authorization header.
  struct Credentials {
    std::string user;
    std::string password;
  };
  std::optional<Credentials> basicAuth;
};

struct HttpResponse {
  int statusCode = 0;
  std::string statusLine;  // code and reason, e.g. "200 OK"
  std::string body;
};

// Safe for concurrent Do calls from any task: each call borrows a connection
// from a small pool (guarded by poolMu_ only while borrowing and returning
// it) so requests run in parallel and reuse their kept-alive connections.
// The time-out covers connecting, sending and reading the whole answer. A
// kept-alive connection found closed by the gateway is not reused; one that
// fails before the first byte of an answer is replaced by a fresh one and the
// request sent again, once, whatever the method: the usual cause is an idle
// connection the gateway closed just as the request went out.
class HttpAdapter {
 public:
  HttpAdapter(std::chrono::milliseconds timeout, std::size_t maxResponseBytes);
  ~HttpAdapter();
  HttpAdapter(const HttpAdapter&) = delete;
  HttpAdapter& operator=(const HttpAdapter&) = delete;

  // The response when one arrived (whatever its status), else the error.
  std::pair<std::optional<HttpResponse>, Status> Do(const HttpRequest& request);

  // Makes every running and later request fail at once; for shutdown.
  void Cancel() { cancelled_.store(true); }

  struct Connection;

 private:
  // An idle connection to `authority` that still looks open, else none.
  std::unique_ptr<Connection> borrow(const std::string& authority);
  void giveBack(std::unique_ptr<Connection> conn);

  const std::chrono::milliseconds timeout_;
  const std::size_t maxResponseBytes_;
  std::atomic<bool> cancelled_{false};
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by poolMu_
};

}  // namespace tavrel::conbee
