// Beast HTTP/1.1 connections, pooled so that concurrent requests each keep
// their own kept-alive connection. Each connection has a private io_context
// that only the task using the connection runs: one asynchronous operation
// chain per request, run until it completes, so that the stream's timer
// bounds the whole request and a shutdown can cut it short. Nothing from
// Beast escapes this file.
#include "conbee/http_adapter.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "utils/host_port.h"

namespace tavrel::conbee {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct HttpAdapter::Connection {
  Connection() : resolver(ioc), stream(ioc) {}
  std::string authority;  // "host[:port]" as in the URL
  net::io_context ioc;
  tcp::resolver resolver;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

namespace {

// One idle connection is kept: the adapter's requests come one at a time
// but where a command meets the event router's reads, and every further
// connection kept would hold its socket and event loop for the rest of the
// process (a hub's open files would follow its busiest moment ever).
constexpr std::size_t kMaxIdleConnections = 1;
// How often a running request looks at the shutdown flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (two ? static_cast<unsigned char>(in[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The parts of "http://host[:port]/target".
struct Target {
  std::string authority;
  std::string host;  // without brackets
  std::string port;
  std::string path;
};

std::optional<Target> parseUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  Target t;
  t.authority = std::string(url.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto [hp, fault] = utils::SplitHostPort(t.authority);
  if (fault != utils::HostPortFault::None || hp.host.empty()) return std::nullopt;
  t.host = std::string(hp.host);
  t.port = hp.hasPort ? std::string(hp.port) : "80";
  return t;
}

// True while nothing has come on the idle socket: no close, no stray bytes.
bool looksOpen(HttpAdapter::Connection& c) {
  auto& socket = c.stream.socket();
  if (!socket.is_open() || c.buffer.size() != 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The peer ended the connection (or it broke) without a word.
bool isDrop(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted || ec == net::error::broken_pipe;
}

enum class Stop { None, TimedOut, Cancelled };

// One request on one connection, connecting first when it is not open.
struct Exchange {
  beast::error_code ec;
  bool connectFailed = false;
  bool gotSomeAnswer = false;
  Stop stopped = Stop::None;
};

}  // namespace

HttpAdapter::HttpAdapter(std::chrono::milliseconds timeout, std::size_t maxResponseBytes)
    : timeout_(timeout), maxResponseBytes_(maxResponseBytes) {}

HttpAdapter::~HttpAdapter() = default;

std::unique_ptr<HttpAdapter::Connection> HttpAdapter::borrow(const std::string& authority) {
  std::vector<std::unique_ptr<Connection>> stale;
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lk(poolMu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->authority != authority) continue;
      found = std::move(*it);
      idle_.erase(std::next(it).base());
      break;
    }
  }
  // Closed by the gateway while idle (its idle limit, a restart).
  if (found && !looksOpen(*found)) found.reset();
  return found;
}

void HttpAdapter::giveBack(std::unique_ptr<Connection> conn) {
  std::lock_guard lk(poolMu_);
  if (idle_.size() >= kMaxIdleConnections) idle_.erase(idle_.begin());
  idle_.push_back(std::move(conn));
}

std::pair<std::optional<HttpResponse>, Status> HttpAdapter::Do(const HttpRequest& request) {
  if (!isToken(request.method)) return {std::nullopt, Fail("net/http: invalid method \"" + request.method + "\"")};
  if (cancelled_.load()) return {std::nullopt, Fail("request cancelled: the client is shutting down")};
  const std::string failed = request.method + " request failed: ";
  const auto target = parseUrl(request.url);
  if (!target) return {std::nullopt, Fail(failed + "not a plain http:// URL")};

  http::request<http::string_body> req;
  try {
    req.version(11);
    req.method_string(request.method);
    req.target(target->path);
    req.set(http::field::host, target->authority);
    if (request.basicAuth) {
      req.set(http::field::authorization,
              "Basic " + base64(request.basicAuth->user + ":" + request.basicAuth->password));
    }
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (request.body) {
      req.body() = *request.body;
      req.content_length(request.body->size());
    }
  } catch (const std::exception& e) {
    return {std::nullopt, Fail(failed + e.what())};
  }

  const auto deadline = Clock::now() + timeout_;
  // A reused connection may turn out closed by the gateway: the request then
  // goes once more, on a fresh connection.
  for (int round = 0;; ++round) {
    std::unique_ptr<Connection> conn = round == 0 ? borrow(target->authority) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Connection>();
      conn->authority = target->authority;
    }
    Connection& c = *conn;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxResponseBytes_);
    if (request.method == "HEAD") parser.skip(true);

    Exchange x;
    bool done = false;
    std::array<tcp::endpoint, 1> numeric;
    try {
      c.stream.expires_at(deadline);
      auto finish = [&](beast::error_code ec) {
        x.ec = ec;
        done = true;
      };
      auto onRead = [&](beast::error_code ec, std::size_t) { finish(ec); };
      auto onWrite = [&](beast::error_code ec, std::size_t) {
        if (ec) return finish(ec);
        http::async_read(c.stream, c.buffer, parser, onRead);
      };
      auto onConnect = [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) {
          x.connectFailed = true;
          return finish(ec);
        }
        // Each request is one small write: nothing to gain from Nagle.
        c.stream.socket().set_option(tcp::no_delay(true), ec);
        http::async_write(c.stream, req, onWrite);
      };
      beast::error_code notNumeric;
      const auto address = net::ip::make_address(target->host, notNumeric);
      if (reused) {
        http::async_write(c.stream, req, onWrite);
      } else if (!notNumeric) {
        // An address needs no lookup (and no lookup thread).
        numeric[0] = tcp::endpoint(address, static_cast<unsigned short>(std::stoul(target->port)));
        c.stream.async_connect(numeric, onConnect);
      } else {
        c.resolver.async_resolve(target->host, target->port,
                                 [&](beast::error_code ec, const tcp::resolver::results_type& endpoints) {
                                   if (ec) {
                                     x.connectFailed = true;
                                     return finish(ec);
                                   }
                                   c.stream.async_connect(endpoints, onConnect);
                                 });
      }
      // Runs the chain; past the deadline or on shutdown the socket is
      // closed and the handlers run to their (aborted) completion.
      while (!done) {
        if (c.ioc.stopped()) c.ioc.restart();
        if (x.stopped == Stop::None) {
          const std::size_t ran = c.ioc.run_one_until(std::min(deadline, Clock::now() + kCancelPoll));
          if (done) break;
          if (ran == 0 && c.ioc.stopped() && Clock::now() < deadline && !cancelled_.load()) break;
          if (cancelled_.load()) {
            x.stopped = Stop::Cancelled;
          } else if (Clock::now() >= deadline) {
            x.stopped = Stop::TimedOut;
          } else {
            continue;
          }
          c.resolver.cancel();
          beast::error_code ignored;
          c.stream.socket().close(ignored);
        } else if (c.ioc.run_one() == 0 && c.ioc.stopped()) {
          break;
        }
      }
    } catch (const std::exception& e) {
      return {std::nullopt, Fail(failed + e.what())};
    }
    x.gotSomeAnswer = parser.got_some();
    if (!done && x.stopped == Stop::None) return {std::nullopt, Fail(failed + "the request ended without an outcome")};
    if (x.ec == beast::error::timeout) x.stopped = Stop::TimedOut;

    if (!x.ec && x.stopped == Stop::None) {
      auto res = parser.release();
      HttpResponse out;
      out.statusCode = static_cast<int>(res.result_int());
      out.statusLine = std::to_string(out.statusCode);
      if (!res.reason().empty()) out.statusLine += " " + std::string(res.reason());
      out.body = std::move(res.body());
      if (res.keep_alive() && c.buffer.size() == 0) giveBack(std::move(conn));
      return {std::move(out), Status::Ok()};
    }
    if (x.stopped == Stop::Cancelled) return {std::nullopt, Fail(failed + "cancelled: the client is shutting down")};
    if (x.stopped == Stop::TimedOut) {
      return {std::nullopt, Fail(failed + "timed out after " + std::to_string(timeout_.count()) + " ms")};
    }
    if (reused && round == 0 && !x.gotSomeAnswer && isDrop(x.ec)) continue;
    if (x.ec == http::error::body_limit) {
      return {std::nullopt, Fail(failed + "response body larger than " + std::to_string(maxResponseBytes_) + " bytes")};
    }
    if (x.connectFailed)
      return {std::nullopt, Fail(failed + "cannot connect to " + target->authority + ": " + x.ec.message())};
    if (isDrop(x.ec) || x.ec == http::error::partial_message) {
      return {std::nullopt, Fail(failed + (x.gotSomeAnswer ? "the gateway closed the connection in its answer"
                                                           : "the gateway closed the connection without an answer"))};
    }
    return {std::nullopt, Fail(failed + x.ec.message())};
  }
}

}  // namespace tavrel::conbee
