// Thin wrapper of libcurl for the gateway's REST calls: one request in, the
// status, status line and body out, every failure as an error value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace tavrel::conbee {

struct HttpRequest {
  std::string method;  // an HTTP token: "GET", "PUT", "POST", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; absent means no body
  // HTTP Basic credentials; libcurl builds the Authorization header.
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

// Safe for concurrent Do calls from any task: each call borrows an easy
// handle from a small pool (guarded by poolMu_ only while borrowing and
// returning it) so requests run in parallel and reuse their kept-alive
// connections. The time-out covers connecting, sending and reading the
// whole answer.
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

 private:
  void* borrowHandle();
  void returnHandle(void* handle);

  const std::chrono::milliseconds timeout_;
  const std::size_t maxResponseBytes_;
  std::atomic<bool> cancelled_{false};
  std::mutex poolMu_;
  std::vector<void*> idle_;  // CURL* easy handles, guarded by poolMu_
};

}  // namespace tavrel::conbee
