// Stream sessions and their fan-out. Writes are queued per session and sent
// one at a time (Beast allows one outstanding write); a Close entry is sent
// through the same queue so it never overtakes earlier events.
#include "event_hub.h"

#include "gateway_state.h"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>

namespace tavrel::sim {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

StreamSession::StreamSession(beast::tcp_stream&& stream, EventHub& hub) : ws_(std::move(stream)), hub_(hub) {}

void StreamSession::Run(beast::http::request<beast::http::string_body> req) {
  beast::get_lowest_layer(ws_).expires_never();
  // No keep-alive pings and no idle limit (the gateway sends none); a bound
  // on the opening and closing handshakes only.
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::seconds(5);
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws_.set_option(opt);
  ws_.auto_fragment(false);  // one frame per event, whatever its size
  ws_.read_message_max(1 << 20);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void StreamSession::onAccept(beast::error_code ec) {
  if (ec) return;  // never joined the hub; the last handler's reference frees the session
  hub_.Add(shared_from_this());
  doRead();
}

void StreamSession::doRead() {
  ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->finish();
      return;
    }
    self->readBuffer_.clear();  // clients have nothing to say to the gateway
    self->doRead();
  });
}

void StreamSession::Send(std::shared_ptr<const Frame> frame) {
  if (finished_ || closeQueued_) return;
  if (frame->kind == Frame::Kind::Close) closeQueued_ = true;
  queue_.push_back(std::move(frame));
  if (!writing_) doWrite();
}

void StreamSession::doWrite() {
  writing_ = true;
  const Frame& frame = *queue_.front();
  if (frame.kind == Frame::Kind::Close) {
    websocket::close_reason reason(frame.code);
    reason.reason = frame.data.substr(0, 123);  // what fits in a control frame
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->finish(); });
    return;
  }
  ws_.text(frame.kind == Frame::Kind::Text);
  ws_.async_write(boost::asio::buffer(frame.data),
                  [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
}

void StreamSession::onWrite(beast::error_code ec) {
  writing_ = false;
  if (finished_) return;  // dropped meanwhile; the queue is already gone
  if (ec) {
    finish();
    return;
  }
  queue_.pop_front();
  if (!queue_.empty()) doWrite();
  hub_.OnProgress();
}

void StreamSession::Drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  finish();
}

void StreamSession::finish() {
  if (finished_) return;
  finished_ = true;
  // A write in flight still reads the front frame until its handler runs.
  queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
  hub_.Remove(this);
}

void EventHub::Add(std::shared_ptr<StreamSession> session) {
  StreamSession* key = session.get();
  sessions_.emplace(key, std::move(session));
  lastOpenNs_ = MonotonicNs();
}

void EventHub::Remove(StreamSession* session) {
  // Keep the session alive until this call returns: it may be its own caller.
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  auto keep = std::move(it->second);
  sessions_.erase(it);
  OnProgress();
}

size_t EventHub::publish(const std::shared_ptr<const Frame>& frame) {
  for (auto& [ptr, session] : sessions_) session->Send(frame);
  return sessions_.size();
}

size_t EventHub::PublishText(std::string text) {
  return publish(std::make_shared<const Frame>(Frame{Frame::Kind::Text, std::move(text), 0}));
}

size_t EventHub::PublishBinary(std::string bytes) {
  return publish(std::make_shared<const Frame>(Frame{Frame::Kind::Binary, std::move(bytes), 0}));
}

size_t EventHub::CloseAll(uint16_t code, std::string reason) {
  return publish(std::make_shared<const Frame>(Frame{Frame::Kind::Close, std::move(reason), code}));
}

size_t EventHub::DropAll() {
  std::vector<std::shared_ptr<StreamSession>> all;
  for (auto& [ptr, session] : sessions_) all.push_back(session);
  for (auto& session : all) session->Drop();
  return all.size();
}

size_t EventHub::MaxBacklog() const {
  size_t most = 0;
  for (const auto& [ptr, session] : sessions_) most = std::max(most, session->Backlog());
  return most;
}

void EventHub::WhenBacklogAtMost(size_t limit, std::function<void()> cb) {
  if (MaxBacklog() <= limit) {
    boost::asio::post(ioc_, std::move(cb));
    return;
  }
  waiters_.emplace_back(limit, std::move(cb));
}

void EventHub::OnProgress() {
  if (waiters_.empty()) return;
  const size_t backlog = MaxBacklog();
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (backlog <= it->first) {
      boost::asio::post(ioc_, std::move(it->second));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tavrel::sim
