// Request dispatch for the gateway API and the /sim control API.
#include "sim_server.h"

#include "event_burst.h"

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

namespace tavrel::sim {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// requests_ is bounded to this many entries; record drops from the front beyond it.
constexpr size_t kMaxRecorded = 200000;  // oldest requests are forgotten beyond this

std::string_view View(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

std::string Dump(const json& j) {
  // Invalid UTF-8 is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpReply Ok(const json& j) {
  return {200, Dump(j), "application/json", false};
}

HttpReply Bad(const std::string& why) {
  return {400, Dump(json{{"error", why}}), "application/json", false};
}

// The request target with the API key replaced, for the verbose log.
std::string MaskedTarget(std::string_view target) {
  // Only the path segment after "/api/" is masked. "/api/K/lights" becomes "/api/<key>/lights",
  // "/api/K" becomes "/api/<key>", "/api/" becomes "/api/<key>", and "/api" is left unchanged.
  std::string out(target);
  if (out.rfind("/api/", 0) == 0) {
    size_t end = out.find('/', 5);
    out.replace(5, (end == std::string::npos ? out.size() : end) - 5, "<key>");
  }
  return out;
}

// Close statuses an endpoint may send (RFC 6455 7.4): 1004-1006 and
// 1014-2999 are reserved and never go on the wire.
bool SendableCloseCode(long long code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// An absent member succeeds and leaves out at its default; a present member of the wrong kind,
// judged by the given json predicate such as is_string, fails.
template <typename T>
bool ReadMember(const json& obj, const char* key, T& out, bool (json::*check)() const noexcept) {
  if (!obj.contains(key)) return true;
  if (!(obj[key].*check)()) return false;
  out = obj[key].get<T>();
  return true;
}

}  // namespace

SimServer::SimServer(boost::asio::io_context& ioc, GatewayState& gateway, EventHub& hub, const SimOptions& options)
    : ioc_(ioc), gateway_(gateway), hub_(hub), options_(options), emitTimer_(ioc), rng_(std::random_device{}()) {}

void SimServer::Start() {
  // With an interval of 0 or less, no periodic readings are emitted.
  if (options_.emitIntervalMs <= 0) return;
  emitTimer_.expires_after(std::chrono::milliseconds(options_.emitIntervalMs));
  emitTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) emitReading();
  });
}

void SimServer::emitReading() {
  for (auto& event : gateway_.RandomReading(rng_)) hub_.PublishText(std::move(event));
  // The next expiry is counted from the previous expiry, not from now, so the cadence stays fixed.
  // With 500 ms, readings fire at 500, 1000, 1500 ms even if handling one took 30 ms.
  emitTimer_.expires_at(emitTimer_.expiry() + std::chrono::milliseconds(options_.emitIntervalMs));
  emitTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) emitReading();
  });
}

void SimServer::HandleRequest(const HttpRequest& req, Responder respond) {
  const std::string_view target = View(req.target());
  if (options_.verbose) {
    std::fprintf(stderr, "%.*s %s\n", static_cast<int>(req.method_string().size()), req.method_string().data(),
                 MaskedTarget(target).c_str());
  }
  try {
    // Only "/sim" and paths under "/sim/" are control requests; "/simulate" or "/sim?x" go to the
    // gateway API.
    if (target == "/sim" || target.rfind("/sim/", 0) == 0) {
      handleControl(req, respond);
    } else {
      handleApi(req, respond);
    }
  } catch (const std::exception& e) {
    // A simulator bug must not end the test run: answer it instead.
    respond({500, Dump(json{{"error", std::string("simulator failure: ") + e.what()}}), "application/json", false});
  }
}

HttpReply SimServer::answerApi(const HttpRequest& req) {
  ApiResponse r =
      gateway_.Handle(View(req.method_string()), View(req.target()), req.body(), View(req[http::field::authorization]));
  // Events are published before the reply is written, so stream clients can see an event before
  // the HTTP client gets its answer.
  for (auto& event : r.events) hub_.PublishText(std::move(event));
  return {r.status, std::move(r.body), "application/json", false};
}

void SimServer::handleApi(const HttpRequest& req, Responder& respond) {
  // Recording happens before any fault applies, so faulted requests show up in /sim/requests too;
  // control requests are never recorded.
  record(req);
  const std::string_view target = View(req.target());
  // The first fault, in order of addition, whose match text occurs anywhere in the target decides;
  // at most one fault applies per request.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (target.find(it->match) == std::string_view::npos) continue;
    Fault fault = *it;
    // The fault is copied before its count drops. With times 2 it affects two requests and is then
    // erased. Every path after the erase returns, so the invalidated iterator is not used again.
    if (--it->times <= 0) faults_.erase(it);
    if (fault.hang) {
      respond({0, {}, {}, true});
      return;
    }
    // The request is copied into a shared_ptr so a delayed answer still has it after the session's
    // own request has gone. A status of 0 means the real gateway answer, only later.
    auto answer = [this, fault, req = std::make_shared<HttpRequest>(req)]() -> HttpReply {
      if (fault.status != 0) return {fault.status, fault.body, "application/json", false};
      return answerApi(*req);
    };
    if (fault.delayMs <= 0) {
      respond(answer());
      return;
    }
    // The timer keeps itself alive through its own capture in the wait handler.
    auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, std::chrono::milliseconds(fault.delayMs));
    // A cancelled wait sends no reply. Exceptions are caught here because this handler runs
    // outside the try in HandleRequest.
    timer->async_wait([timer, answer, respond](boost::system::error_code ec) {
      if (ec) return;
      try {
        respond(answer());
      } catch (const std::exception& e) {
        respond({500, Dump(json{{"error", std::string("simulator failure: ") + e.what()}}), "application/json", false});
      }
    });
    return;
  }
  respond(answerApi(req));
}

void SimServer::record(const HttpRequest& req) {
  json headers = json::object();
  for (const auto& field : req) {
    std::string name(View(field.name_string()));
    // Header names are lowercased and repeated headers are joined. For example, "X-A: 1" and "x-a:
    // 2" are recorded as "x-a": "1, 2".
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value(View(field.value()));
    if (headers.contains(name)) value = headers[name].get<std::string>() + ", " + value;
    headers[name] = std::move(value);
  }
  requests_.push_back(json{{"method", std::string(View(req.method_string()))},
                           {"target", std::string(View(req.target()))},
                           {"body", req.body()},
                           {"headers", std::move(headers)},
                           {"t_ns", MonotonicNs()}});
  if (requests_.size() > kMaxRecorded) requests_.pop_front();
}

void SimServer::handleControl(const HttpRequest& req, Responder& respond) {
  // The query string is ignored when matching control paths.
  const std::string_view path = View(req.target()).substr(0, View(req.target()).find('?'));
  const auto method = req.method();
  const bool post = method == http::verb::post;

  if (path == "/sim/event" && post) return respond(Ok({{"clients", hub_.PublishText(req.body())}}));
  if (path == "/sim/binary" && post) return respond(Ok({{"clients", hub_.PublishBinary(req.body())}}));
  if (path == "/sim/drop" && post) return respond(Ok({{"dropped", hub_.DropAll()}}));
  if (path == "/sim/stream-clients" && method == http::verb::get) {
    return respond(Ok({{"count", hub_.Count()}, {"last_open_ns", hub_.LastOpenNs()}}));
  }
  if (path == "/sim/faults/clear" && post) {
    faults_.clear();
    return respond(Ok(json::object()));
  }
  if (path == "/sim/fault" && post) return respond(addFault(req.body()));
  if (path == "/sim/requests" && method == http::verb::get) {
    json list = json::array();
    for (const auto& r : requests_) list.push_back(r);
    return respond(Ok(list));
  }
  if (path == "/sim/requests" && method == http::verb::delete_) {
    requests_.clear();
    return respond(Ok(json::object()));
  }

  // The body is parsed without exceptions; malformed JSON becomes a discarded value, which fails
  // the is_object checks below. For /sim/state it is passed to ChangeDevice as is.
  const json body = json::parse(req.body(), nullptr, false);
  if (path == "/sim/close" && post) {
    // With no members, the defaults give a normal close (1000) with an empty reason.
    long long code = 1000;
    std::string reason;
    if (!body.is_object() || !ReadMember(body, "code", code, &json::is_number_integer) ||
        !ReadMember(body, "reason", reason, &json::is_string)) {
      return respond(Bad("expected {\"code\":N,\"reason\":\"...\"}"));
    }
    // The range check comes before the uint16_t cast. Otherwise 66536 would wrap to 1000 and be
    // sent.
    if (!SendableCloseCode(code)) return respond(Bad("close status " + std::to_string(code) + " cannot be sent"));
    return respond(Ok({{"closed", hub_.CloseAll(static_cast<uint16_t>(code), reason)}}));
  }
  if (path == "/sim/forget-keys" && post) {
    // An empty body forgets every key; "{}" does too, because ForgetKeys then gets nullptr.
    if (req.body().empty()) return respond(Ok({{"forgotten", gateway_.ForgetKeys(nullptr)}}));
    std::vector<std::string> keys;
    bool valid = body.is_object() && (!body.contains("keys") || body["keys"].is_array());
    if (valid && body.contains("keys")) {
      // Every entry is checked, so a list such as ["a",1] is rejected as a whole and no key is
      // forgotten.
      for (const auto& key : body["keys"]) {
        valid = valid && key.is_string();
        if (key.is_string()) keys.push_back(key.get<std::string>());
      }
    }
    if (!valid) return respond(Bad("expected no body, {} or {\"keys\":[\"..\"]}"));
    return respond(Ok({{"forgotten", gateway_.ForgetKeys(body.contains("keys") ? &keys : nullptr)}}));
  }
  if (path == "/sim/state" && post) {
    ApiResponse r = gateway_.ChangeDevice(body);
    for (auto& event : r.events) hub_.PublishText(std::move(event));
    return respond({r.status, std::move(r.body), "application/json", false});
  }
  if (path == "/sim/devices" && post) {
    if (body.is_discarded()) return respond(Bad("body is not JSON"));
    if (auto why = GatewayState::CheckDevicesDocument(body); !why.empty()) return respond(Bad(why));
    auto events = gateway_.AddDevices(body);
    // The reply counts the events AddDevices returned, one per device.
    const size_t added = events.size();
    for (auto& event : events) hub_.PublishText(std::move(event));
    return respond(Ok({{"added", added}}));
  }
  if (path == "/sim/events" && post) {
    long long count = 0;
    double rate = 0;
    json eventTemplate = {{"t", "event"}, {"e", "changed"}, {"r", "sensors"}, {"id", "1"}};
    // count is required and must be at least 0. rate is optional with default 0. Without a
    // template, changed events for sensor 1 are sent.
    if (!body.is_object() || !body.contains("count") || !ReadMember(body, "count", count, &json::is_number_integer) ||
        count < 0 || !ReadMember(body, "rate", rate, &json::is_number) || rate < 0 ||
        !ReadMember(body, "template", eventTemplate, &json::is_object)) {
      return respond(Bad("expected {\"count\":N,\"rate\":R,\"template\":{...}} with N, R >= 0"));
    }
    BurstOptions extras;
    long long seqScale = 1;
    long long seqFrom = 0;
    if (!ReadMember(body, "seq_member", extras.seqMember, &json::is_string) ||
        !ReadMember(body, "seq_scale", seqScale, &json::is_number_integer) ||
        !ReadMember(body, "send_times", extras.keepSendTimes, &json::is_boolean) ||
        !ReadMember(body, "seq_from", seqFrom, &json::is_number_integer) || seqFrom < 0) {
      return respond(
          Bad("expected \"seq_member\" text, \"seq_scale\" integer, \"send_times\" boolean, "
              "\"seq_from\" integer >= 0"));
    }
    extras.seqScale = seqScale;
    // seq_from is checked to be non-negative while still signed, so the unsigned cast cannot wrap.
    extras.seqFrom = static_cast<uint64_t>(seqFrom);
    // The answer lists the send times when asked; the burst is reached through
    // a weak reference so it does not own itself.
    auto self = std::make_shared<std::weak_ptr<EventBurst>>();
    auto burst = std::make_shared<EventBurst>(
        ioc_, hub_, std::move(eventTemplate), static_cast<uint64_t>(count), rate,
        [respond, self](uint64_t sent) {
          json answer = {{"sent", sent}};
          if (auto b = self->lock(); b && !b->SendTimes().empty()) answer["ts_ns"] = b->SendTimes();
          respond(Ok(answer));
        },
        std::move(extras));
    *self = burst;
    burst->Start();
    // No reply is sent now: respond is called from the burst's completion callback with the number
    // sent.
    return;
  }
  // Any other path, and a known path with the wrong method, gets 404 naming the method and path.
  respond({404,
           Dump(json{
               {"error", "no control operation " + std::string(View(req.method_string())) + " " + std::string(path)}}),
           "application/json", false});
}

HttpReply SimServer::addFault(const std::string& text) {
  const json body = json::parse(text, nullptr, false);
  Fault fault;
  long long status = 500;
  long long delay = 0;
  long long times = 1;
  if (!body.is_object() || !body.contains("match") || !ReadMember(body, "match", fault.match, &json::is_string) ||
      !ReadMember(body, "status", status, &json::is_number_integer) ||
      !ReadMember(body, "body", fault.body, &json::is_string) ||
      !ReadMember(body, "delay_ms", delay, &json::is_number_integer) ||
      !ReadMember(body, "times", times, &json::is_number_integer) ||
      !ReadMember(body, "hang", fault.hang, &json::is_boolean)) {
    return Bad("expected {\"match\":\"...\",\"status\":N,\"body\":\"...\",\"delay_ms\":N,\"times\":N,\"hang\":B}");
  }
  // A status of 0 is allowed: it means no canned answer, only the delay or the hang. For example,
  // {"match":"/lights","delay_ms":2000} delays the next lights request by two seconds and then
  // answers it normally.
  if ((status != 0 && (status < 100 || status > 599)) || delay < 0 || delay > 600000 || times < 1) {
    return Bad("status must be 100..599, delay_ms 0..600000, times >= 1");
  }
  fault.status = static_cast<unsigned>(status);
  fault.delayMs = static_cast<int>(delay);
  fault.times = static_cast<int>(times);
  faults_.push_back(std::move(fault));
  // The reply reports how many faults are now waiting, including this one.
  return Ok({{"faults", faults_.size()}});
}

}  // namespace tavrel::sim
