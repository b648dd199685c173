// libcurl easy handles, pooled so that concurrent requests each keep their
// own kept-alive connection. Nothing from libcurl escapes this file.
#include "conbee/http_adapter.h"

#include <curl/curl.h>

#include <string_view>

namespace tavrel::conbee {
namespace {

constexpr std::size_t kMaxIdleHandles = 8;

struct Transfer {
  HttpResponse response;
  std::size_t maxBytes = 0;
  bool tooLarge = false;
  const std::atomic<bool>* cancelled = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->response.body.size() + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // makes libcurl fail the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// Keeps the last status line seen ("HTTP/1.1 200 OK"): interim answers such
// as "100 Continue" are followed by the final one.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t sp = line.find(' ');
    t->response.statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancelled->load() ? 1 : 0;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpAdapter::HttpAdapter(std::chrono::milliseconds timeout, std::size_t maxResponseBytes)
    : timeout_(timeout), maxResponseBytes_(maxResponseBytes) {
  initCurlOnce();
}

HttpAdapter::~HttpAdapter() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpAdapter::borrowHandle() {
  {
    std::lock_guard lk(poolMu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpAdapter::returnHandle(void* handle) {
  {
    std::lock_guard lk(poolMu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::pair<std::optional<HttpResponse>, Status> HttpAdapter::Do(const HttpRequest& request) {
  if (!isToken(request.method)) return {std::nullopt, Fail("net/http: invalid method \"" + request.method + "\"")};
  if (cancelled_.load()) return {std::nullopt, Fail("request cancelled: the client is shutting down")};

  CURL* curl = static_cast<CURL*>(borrowHandle());
  if (curl == nullptr) return {std::nullopt, Fail("cannot make an HTTP handle")};

  Transfer transfer;
  transfer.maxBytes = maxResponseBytes_;
  transfer.cancelled = &cancelled_;

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise wait for "100 Continue" before sending larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (request.basicAuth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.basicAuth->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basicAuth->password.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (!(request.method == "GET" && !request.body) && !(request.method == "POST" && request.body)) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // The pooled handle must keep no pointer into this frame and no
  // credentials; a reset keeps its connection cache, so the next request to
  // the same host reuses the open connection.
  curl_easy_reset(curl);
  curl_slist_free_all(headers);
  returnHandle(curl);

  if (rc != CURLE_OK) {
    std::string text = request.method + " request failed: ";
    if (transfer.tooLarge) {
      text += "response body larger than " + std::to_string(maxResponseBytes_) + " bytes";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      text += "cancelled: the client is shutting down";
    } else {
      text += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    }
    return {std::nullopt, Error(std::move(text))};
  }
  transfer.response.statusCode = static_cast<int>(code);
  if (transfer.response.statusLine.empty()) transfer.response.statusLine = std::to_string(code);
  return {std::move(transfer.response), std::nullopt};
}

}  // namespace tavrel::conbee
