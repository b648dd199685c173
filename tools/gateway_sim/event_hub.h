// The gateway's WebSocket event stream: one StreamSession per connected
// client and the EventHub that fans every frame out to all of them. Like the
// real gateway, the sessions never ping and ignore what clients send (Beast
// answers their pings and close frames). Everything here runs on the
// simulator's one io_context thread, so nothing is locked.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrel::sim {

// One message queued for a stream client. A Close entry ends the stream with
// a close frame once the frames queued before it are written.
struct Frame {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;   // payload, or the close reason
  uint16_t code = 0;  // close status for Kind::Close
};

class EventHub;

class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(boost::beast::tcp_stream&& stream, EventHub& hub);

  // Completes the opening handshake for an upgrade request already read from
  // the socket; the session joins the hub once it is open.
  void Run(boost::beast::http::request<boost::beast::http::string_body> req);
  // Queues a frame; ignored once a Close is queued or the session ended.
  void Send(std::shared_ptr<const Frame> frame);
  // Closes the TCP socket at once, with no close frame, and leaves the hub.
  void Drop();
  // Frames queued and not yet fully written.
  size_t Backlog() const { return queue_.size(); }

 private:
  void onAccept(boost::beast::error_code ec);
  void doRead();
  void doWrite();
  void onWrite(boost::beast::error_code ec);
  void finish();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  EventHub& hub_;
  boost::beast::flat_buffer readBuffer_;
  std::deque<std::shared_ptr<const Frame>> queue_;
  bool writing_ = false;
  bool closeQueued_ = false;
  bool finished_ = false;
};

class EventHub {
 public:
  explicit EventHub(boost::asio::io_context& ioc) : ioc_(ioc) {}

  // Called by sessions: Add once the handshake is done, Remove when they end.
  void Add(std::shared_ptr<StreamSession> session);
  void Remove(StreamSession* session);

  // Each returns the number of clients the frame or command went to.
  size_t PublishText(std::string text);
  size_t PublishBinary(std::string bytes);
  size_t CloseAll(uint16_t code, std::string reason);
  size_t DropAll();

  size_t Count() const { return sessions_.size(); }
  // CLOCK_MONOTONIC time at which the latest client's stream opened; 0 before any.
  long long LastOpenNs() const { return lastOpenNs_; }
  // The longest client queue: what a producer waits on to keep memory and
  // time stamps honest when a client reads slowly.
  size_t MaxBacklog() const;
  // Runs cb (posted, never inline) once MaxBacklog() <= limit.
  void WhenBacklogAtMost(size_t limit, std::function<void()> cb);
  // Called by sessions whenever a write finished or a session left.
  void OnProgress();

 private:
  size_t publish(const std::shared_ptr<const Frame>& frame);

  boost::asio::io_context& ioc_;
  std::unordered_map<StreamSession*, std::shared_ptr<StreamSession>> sessions_;
  std::vector<std::pair<size_t, std::function<void()>>> waiters_;
  long long lastOpenNs_ = 0;
};

}  // namespace tavrel::sim
