// HTTP/1.1 connections of the simulator: a Listener per port accepts them and
// an HttpSession reads requests one after another on a kept-alive connection,
// hands each to the RequestHandler and writes its (possibly late) reply.
// WebSocket upgrade requests become StreamSessions where the port's role
// allows. All on the simulator's one io_context thread.
#pragma once

#include "event_hub.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::sim {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool hang = false;  // never answer; the connection stays open until the client closes it
};

// Called exactly once per request; may be called later from another handler.
using Responder = std::function<void(HttpReply)>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual void HandleRequest(const HttpRequest& req, Responder respond) = 0;
};

// What a port serves: the REST API, the REST API and the event stream, or
// the event stream only.
enum class PortRole { Rest, RestAndStream, StreamOnly };

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, RequestHandler& handler, EventHub& hub, PortRole role);
  void Run() { doRead(); }

 private:
  void doRead();
  void onRead(boost::beast::error_code ec);
  void reply(HttpReply r, bool keepAlive, unsigned version);
  void drainUntilClosed();

  boost::beast::tcp_stream stream_;
  RequestHandler& handler_;
  EventHub& hub_;
  PortRole role_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // acceptor: already bound and listening.
  Listener(boost::asio::ip::tcp::acceptor acceptor, RequestHandler& handler, EventHub& hub, PortRole role);
  void Run() { doAccept(); }

 private:
  void doAccept();

  boost::asio::ip::tcp::acceptor acceptor_;
  RequestHandler& handler_;
  EventHub& hub_;
  PortRole role_;
};

// Binds and listens on 127.0.0.1:port (0 = a free port). Returns the acceptor
// and an error text, empty on success.
std::pair<std::optional<boost::asio::ip::tcp::acceptor>, std::string> OpenLoopbackAcceptor(boost::asio::io_context& ioc,
                                                                                           int port);

}  // namespace tavrel::sim
