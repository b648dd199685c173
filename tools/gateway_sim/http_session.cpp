// HTTP connections: keep-alive request loop, late replies, hung replies and
// the hand-over of upgrade requests to the event stream.
#include "http_session.h"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <chrono>

namespace tavrel::sim {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

namespace {
// The same expiry covers reading a whole request. A client that sends nothing, or only part of a
// request, for this long gets a read error, and onRead then shuts the socket down.
constexpr auto kIdleLimit = std::chrono::seconds(60);   // an idle kept-alive connection is closed after this
constexpr auto kWriteLimit = std::chrono::seconds(10);  // a client that does not take its answer
// Set as the parser's body limit. A request with a larger body fails the read, and the connection
// is closed like on any other read error.
constexpr size_t kBodyLimit = 64 * 1024 * 1024;         // device lists and raw frames for tests
}  // namespace

HttpSession::HttpSession(tcp::socket socket, RequestHandler& handler, EventHub& hub, PortRole role)
    : stream_(std::move(socket)), handler_(handler), hub_(hub), role_(role) {}

void HttpSession::doRead() {
  // A request_parser handles one message only, so each request gets a new one. buffer_ is kept
  // across requests, so bytes of a pipelined next request that were already read stay available.
  parser_.emplace();
  parser_->body_limit(kBodyLimit);
  stream_.expires_after(kIdleLimit);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void HttpSession::onRead(beast::error_code ec) {
  if (ec) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return;
  }
  HttpRequest req = parser_->release();
  const bool upgrade = beast::websocket::is_upgrade(req);
  // On a Rest port an upgrade request is not handed over; it falls through and is answered as an
  // ordinary request. Otherwise the StreamSession takes over stream_, and this session queues no
  // further work.
  if (upgrade && role_ != PortRole::Rest) {
    std::make_shared<StreamSession>(std::move(stream_), hub_)->Run(std::move(req));
    return;
  }
  const bool keepAlive = req.keep_alive();
  const unsigned version = req.version();
  // A plain request on the stream-only port is answered 400 and never kept alive, whatever the
  // client asked.
  if (role_ == PortRole::StreamOnly) {
    reply({400, "this port serves the event stream only\n", "text/plain", false}, false, version);
    return;
  }
  // The responder holds a shared reference, so the session stays alive while a delayed reply is
  // pending. No new read starts until the reply is written, so one connection handles one request
  // at a time.
  handler_.HandleRequest(req, [self = shared_from_this(), keepAlive, version](HttpReply r) {
    self->reply(std::move(r), keepAlive, version);
  });
}

void HttpSession::reply(HttpReply r, bool keepAlive, unsigned version) {
  // A hang reply writes nothing at all; the connection is only drained.
  if (r.hang) {
    drainUntilClosed();
    return;
  }
  // The response lives in a shared_ptr captured by the completion handler, because async_write
  // needs it until the write finishes.
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
  res->set(http::field::content_type, r.contentType);
  res->keep_alive(keepAlive);
  res->body() = std::move(r.body);
  res->prepare_payload();
  stream_.expires_after(kWriteLimit);
  http::async_write(stream_, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
    if (ec) return;
    // Without keep-alive only the send side is shut. The session is released once the last handler
    // holding it returns.
    if (!keepAlive) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    self->doRead();
  });
}

// A hung request: read and discard until the client gives up and closes.
void HttpSession::drainUntilClosed() {
  // The timeout is removed so that a hung request never times out on the server side; only the
  // client closing it, or any other read error, ends the loop.
  stream_.expires_never();
  auto scratch = std::make_shared<std::array<char, 4096>>();
  stream_.async_read_some(boost::asio::buffer(*scratch),
                          [self = shared_from_this(), scratch](beast::error_code ec, size_t) {
                            if (!ec) self->drainUntilClosed();
                          });
}

Listener::Listener(tcp::acceptor acceptor, RequestHandler& handler, EventHub& hub, PortRole role)
    : acceptor_(std::move(acceptor)), handler_(handler), hub_(hub), role_(role) {}

void Listener::doAccept() {
  acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    // operation_aborted means the acceptor was closed, so the loop stops. Other accept errors skip
    // that connection but keep accepting. A failure of set_option does not stop the session from
    // running.
    if (ec == boost::asio::error::operation_aborted) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<HttpSession>(std::move(socket), self->handler_, self->hub_, self->role_)->Run();
    }
    self->doAccept();
  });
}

std::pair<std::optional<tcp::acceptor>, std::string> OpenLoopbackAcceptor(boost::asio::io_context& ioc, int port) {
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // reuse_address lets a restarted simulator bind the same port while old connections are still in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  // Each step runs only if the previous one succeeded, so ec holds the error of the first step
  // that failed.
  if (!ec) return {std::optional<tcp::acceptor>(std::move(acceptor)), std::string()};
  return {std::nullopt, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message()};
}

}  // namespace tavrel::sim
