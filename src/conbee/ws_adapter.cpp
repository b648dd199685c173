// Beast WebSocket client driven through a private io_context: each call
// starts one asynchronous operation and runs the context on the calling
// task until that operation completes, so the timers bound every wait and
// Interrupt can cancel a blocked call by posting to the context.
//
// Beast bounds the opening and closing handshakes. The idle time-out is our
// own: Beast's re-arms its timer for every frame read, a timer system call
// per event, while ours only notes the time of the traffic (no system call)
// and wakes about once per half idle time to look at it.
#include "conbee/ws_adapter.h"

#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tavrel::conbee {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string closeCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal closure";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    default:
      return "";
  }
}

std::string closeText(int code, const std::string& detail) {
  std::string text = "websocket: close " + std::to_string(code);
  const std::string name = closeCodeName(code);
  if (!name.empty()) text += " (" + name + ")";
  if (!detail.empty()) text += ": " + detail;
  return text;
}

// Errors that mean the connection ended without a close frame.
bool isDrop(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::connection_aborted ||
         ec == net::error::broken_pipe || ec == beast::error::timeout;
}

}  // namespace

struct WsConnection::Impl {
  explicit Impl(WsOptions o) : options(o), resolver(ioc), ws(ioc), idleTimer(ioc) {
    // Pongs are the only traffic of a quiet stream, so control frames count.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      lastTraffic = Clock::now();
      // From the peer's close frame on, Beast's closing time-out bounds the
      // rest; the idle time-out must not turn that close into a drop.
      if (kind == websocket::frame_type::close) stopIdleTimer();
      if (options.progress) options.progress->Beat();
    });
  }

  ~Impl() { stopIdleTimer(); }

  // From the open connection on, no traffic for half the idle time sends a
  // ping, none for all of it drops the connection. Runs while a call runs
  // the context, as the reads that would see the traffic do.
  void startIdleTimer() {
    if (options.idleTimeout <= std::chrono::milliseconds::zero()) return;
    lastTraffic = Clock::now();
    pingedFor.reset();
    armIdleTimer(lastTraffic + options.idleTimeout / 2);
  }

  // Also makes a wait that has already expired, but whose handler has not
  // run yet, do nothing when it does.
  void stopIdleTimer() {
    ++idleGeneration;
    idleTimer.cancel();
  }

  void armIdleTimer(Clock::time_point at) {
    idleTimer.expires_at(at);
    idleTimer.async_wait([this, generation = idleGeneration](const beast::error_code& ec) {
      if (ec || generation != idleGeneration) return;
      onIdleTimer();
    });
  }

  void onIdleTimer() {
    const auto now = Clock::now();
    const auto half = options.idleTimeout / 2;
    if (pingedFor == lastTraffic) {
      // Pinged and nothing came back: the whole idle time has passed.
      idleTimedOut = true;
      cancelAll();
      return;
    }
    if (now < lastTraffic + half) {
      armIdleTimer(lastTraffic + half);
      return;
    }
    // One ping at a time: Beast keeps a single slot for a ping that waits
    // behind the read's own writes.
    if (!pingInFlight) {
      pingInFlight = true;
      ws.async_ping({}, [this](const beast::error_code&) { pingInFlight = false; });
    }
    pingedFor = lastTraffic;
    // Half an idle time for the answer, counted from the ping: a context
    // that was not run for a while (a busy caller) must not cut a peer that
    // answered in time.
    armIdleTimer(now + half);
  }

  // Runs the context until done is set. With a deadline, pending operations
  // are cancelled once it passes and run to their (aborted) completion.
  void runUntil(const bool& done, std::optional<Clock::time_point> deadline, bool& timedOut) {
    while (!done) {
      if (ioc.stopped()) ioc.restart();
      std::size_t ran = 0;
      if (deadline && !timedOut) {
        ran = ioc.run_one_until(*deadline);
        if (ran == 0 && Clock::now() >= *deadline) {
          timedOut = true;
          cancelAll();
          continue;
        }
      } else {
        ran = ioc.run_one();
      }
      if (ran == 0 && ioc.stopped() && !done) {
        // No work left although the operation has not completed: cannot
        // happen with Beast's handlers; leave instead of spinning.
        return;
      }
    }
  }

  // Runs on the context's task only.
  void cancelAll() {
    stopIdleTimer();
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  WsOptions options;
  net::io_context ioc;
  tcp::resolver resolver;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::atomic<bool> interrupted{false};

  // Declared after ioc: destroyed before it, and its handlers never run once
  // the context is gone.
  net::steady_timer idleTimer;
  Clock::time_point lastTraffic{};
  // lastTraffic as it was when the last ping went out; equal to it while
  // that ping is unanswered.
  std::optional<Clock::time_point> pingedFor;
  std::uint64_t idleGeneration = 0;
  bool pingInFlight = false;
  bool idleTimedOut = false;
};

WsConnection::WsConnection(WsOptions options) : impl_(std::make_unique<Impl>(options)) {}

WsConnection::~WsConnection() = default;

void WsConnection::Interrupt() {
  impl_->interrupted.store(true);
  Impl* impl = impl_.get();
  net::post(impl->ioc, [impl] { impl->cancelAll(); });
}

Status WsConnection::Connect(const std::string& host, int port) {
  Impl& m = *impl_;
  try {
    const auto deadline = Clock::now() + m.options.connectTimeout;
    bool timedOut = false;
    bool done = false;
    beast::error_code ec;

    if (m.interrupted.load()) return Fail("websocket: dial interrupted");
    tcp::resolver::results_type endpoints;
    m.resolver.async_resolve(host, std::to_string(port), [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    m.runUntil(done, deadline, timedOut);
    if (timedOut) return Fail("dial tcp " + host + ":" + std::to_string(port) + ": i/o timeout");
    if (ec) return Fail("dial tcp: lookup " + host + ": " + ec.message());

    if (m.interrupted.load()) return Fail("websocket: dial interrupted");
    done = false;
    auto& tcpStream = beast::get_lowest_layer(m.ws);
    tcpStream.expires_at(deadline);
    tcpStream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    m.runUntil(done, std::nullopt, timedOut);
    if (ec == beast::error::timeout) return Fail("dial tcp " + host + ":" + std::to_string(port) + ": i/o timeout");
    if (ec) return Fail("dial tcp " + host + ":" + std::to_string(port) + ": " + ec.message());

    if (m.interrupted.load()) return Fail("websocket: dial interrupted");
    websocket::stream_base::timeout wsTimeouts{};
    wsTimeouts.handshake_timeout = m.options.connectTimeout;
    wsTimeouts.idle_timeout = websocket::stream_base::none();
    wsTimeouts.keep_alive_pings = false;
    m.ws.set_option(wsTimeouts);
    m.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "tavrel"); }));
    const bool v6 = host.find(':') != std::string::npos;
    const std::string hostHeader = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    done = false;
    m.ws.async_handshake(hostHeader, "/", [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    m.runUntil(done, std::nullopt, timedOut);
    if (ec == beast::error::timeout) return Fail("websocket: opening handshake timed out");
    if (ec) return Fail("websocket: bad handshake: " + ec.message());
    // Beast's closing time-out and our idle time-out take over from here.
    tcpStream.expires_never();
    m.startIdleTimer();
    return Status::Ok();
  } catch (const std::exception& e) {
    return Fail(std::string("websocket: dial failed: ") + e.what());
  }
}

WsReadResult WsConnection::Read(std::string& payload) {
  Impl& m = *impl_;
  WsReadResult result;
  try {
    if (m.interrupted.load()) {
      result.errorText = "websocket: read interrupted";
      return result;
    }
    m.buffer.clear();
    bool done = false;
    bool timedOut = false;
    beast::error_code ec;
    m.ws.async_read(m.buffer, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    m.runUntil(done, std::nullopt, timedOut);
    if (!ec) {
      m.lastTraffic = Clock::now();
      result.kind = WsReadResult::Kind::Message;
      result.binary = !m.ws.got_text();
      // Into the caller's string, which keeps its capacity from frame to
      // frame, with SIMDJSON_PADDING spare bytes so the frame decodes in place.
      const auto data = m.buffer.data();
      payload.reserve(data.size() + simdjson::SIMDJSON_PADDING);
      payload.assign(static_cast<const char*>(data.data()), data.size());
      return result;
    }
    // Whatever ended the read, nothing will come on this connection; the
    // caller replaces it.
    m.stopIdleTimer();
    if (m.interrupted.load()) {
      result.errorText = "websocket: read interrupted";
    } else if (m.idleTimedOut) {
      // Closing the socket aborted the read; told as Beast told its own
      // idle time-out.
      result.kind = WsReadResult::Kind::Closed;
      result.closeCode = 1006;
      result.errorText = closeText(1006, beast::error_code(beast::error::timeout).message());
    } else if (ec == websocket::error::closed) {
      const auto& reason = m.ws.reason();
      result.kind = WsReadResult::Kind::Closed;
      result.closeCode = reason.code == websocket::close_code::none ? 1005 : reason.code;
      result.errorText = closeText(result.closeCode, std::string(reason.reason.data(), reason.reason.size()));
    } else if (isDrop(ec)) {
      result.kind = WsReadResult::Kind::Closed;
      result.closeCode = 1006;
      result.errorText = closeText(1006, ec.message());
    } else {
      result.errorText = "websocket: " + ec.message();
    }
  } catch (const std::exception& e) {
    result.kind = WsReadResult::Kind::Failed;
    result.errorText = std::string("websocket: read failed: ") + e.what();
  }
  return result;
}

}  // namespace tavrel::conbee
