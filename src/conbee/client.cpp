// The gateway client: REST requests, login, the gateway configuration and
// the event-loop task that reads the WebSocket event stream.
#include "conbee/client.h"

#include <algorithm>
#include <exception>

#include "utils/host_port.h"
#include "utils/json_writer.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tavrel::conbee {
namespace {

namespace od = simdjson::ondemand;

// Shown in log lines in place of a secret (key, credentials, user name key).
constexpr std::string_view kMask = "********";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Paths are built by callers from gateway ids: "config", "lights/3/state".
Status validatePath(std::string_view path) {
  for (char c : path) {
    if (!isAlnum(c) && c != '/' && c != '_' && c != '-') {
      return Fail("invalid gateway request path: only letters, digits, '/', '_' and '-' are allowed");
    }
  }
  return Status::Ok();
}

// The key comes from the configuration file or the gateway's login answer
// and becomes a path segment: URL-unreserved characters only.
bool usableKey(std::string_view key) {
  if (key == "." || key == "..") return false;
  for (char c : key) {
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.' && c != '~') return false;
  }
  return true;
}

// The host without its port, brackets kept around an IPv6 address.
std::string hostWithoutPort(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Index just past the JSON string token starting at body[i] (a quote).
size_t endOfString(std::string_view body, size_t i) {
  for (size_t j = i + 1; j < body.size(); ++j) {
    if (body[j] == '\\') {
      ++j;
    } else if (body[j] == '"') {
      return j + 1;
    }
  }
  return body.size();
}

// Index just past the JSON value starting at body[i]: a string, a balanced
// object or list, or a bare word up to the next separator.
size_t endOfValue(std::string_view body, size_t i) {
  if (body[i] == '"') return endOfString(body, i);
  if (body[i] == '{' || body[i] == '[') {
    int depth = 0;
    for (size_t j = i; j < body.size(); ++j) {
      if (body[j] == '"') {
        j = endOfString(body, j) - 1;
      } else if (body[j] == '{' || body[j] == '[') {
        ++depth;
      } else if ((body[j] == '}' || body[j] == ']') && --depth == 0) {
        return j + 1;
      }
    }
    return body.size();
  }
  size_t j = i;
  while (j < body.size() && body[j] != ',' && body[j] != '}' && body[j] != ']') ++j;
  return j;
}

// The text of a JSON string token, enough to compare a member name: ASCII
// escapes are resolved, anything else becomes '?'.
std::string unescapeKey(std::string_view token) {
  std::string out;
  if (token.size() < 2) return out;
  token = token.substr(1, token.size() - 2);
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '\\' || i + 1 >= token.size()) {
      out.push_back(token[i]);
      continue;
    }
    const char e = token[++i];
    if (e == 'u' && i + 4 < token.size()) {
      unsigned v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 4 && ok; ++k) {
        const char h = token[i + k];
        v <<= 4;
        if (isDigit(h))
          v |= static_cast<unsigned>(h - '0');
        else if (h >= 'a' && h <= 'f')
          v |= static_cast<unsigned>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
          v |= static_cast<unsigned>(h - 'A' + 10);
        else
          ok = false;
      }
      out.push_back(ok && v < 0x80 ? static_cast<char>(v) : '?');
      i += 4;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// The login answer as logged: the value of every "username" member (the new
// API key) replaced by the mask. Works on any text, JSON or not.
std::string maskUsernames(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  auto skipSpace = [&](size_t j) {
    while (j < body.size() && (body[j] == ' ' || body[j] == '\t' || body[j] == '\n' || body[j] == '\r')) ++j;
    return j;
  };
  while (i < body.size()) {
    if (body[i] != '"') {
      out.push_back(body[i++]);
      continue;
    }
    const size_t end = endOfString(body, i);
    const std::string_view token = body.substr(i, end - i);
    out.append(token);
    i = end;
    if (!utils::EqualsIgnoreCase(unescapeKey(token), "username")) continue;
    size_t j = skipSpace(i);
    if (j >= body.size() || body[j] != ':') continue;
    j = skipSpace(j + 1);
    if (j >= body.size()) continue;
    const size_t valueEnd = endOfValue(body, j);
    out.append(body.substr(i, j - i));
    out.push_back('"');
    out.append(kMask);
    out.push_back('"');
    i = valueEnd;
  }
  return out;
}

Status jsonFail(std::string_view what, simdjson::error_code e) {
  return Fail(std::string("json: cannot decode ") + std::string(what) + ": " + simdjson::error_message(e));
}

// What the login answer holds: the first element's "success" member and the
// first "description" of any element's "error" member.
struct LoginAnswer {
  size_t elements = 0;
  bool firstHasSuccess = false;
  std::string username;
  std::string errorDescription;
};

// The answer must be a JSON list of objects whose "success" members are
// objects of text members; other members are only searched for an "error"
// description. Null stands for an empty list, object or text.
Status decodeLoginAnswer(std::string_view body, LoginAnswer& answer) {
  od::parser parser;
  const simdjson::padded_string padded(body);
  od::document doc;
  simdjson::error_code e = parser.iterate(padded).get(doc);
  od::json_type type;
  if (!e) e = doc.type().get(type);
  if (e) return jsonFail("the login answer", e);
  if (type == od::json_type::null) return Status::Ok();
  od::array list;
  if ((e = doc.get_array().get(list))) return jsonFail("the login answer", e);
  for (auto elementResult : list) {
    od::value element;
    if ((e = elementResult.get(element)) || (e = element.type().get(type))) return jsonFail("a list element", e);
    const bool first = answer.elements++ == 0;
    if (type == od::json_type::null) continue;
    od::object members;
    if ((e = element.get_object().get(members))) return jsonFail("a list element", e);
    for (auto memberResult : members) {
      od::field member;
      std::string_view name;
      if ((e = std::move(memberResult).get(member)) || (e = member.unescaped_key().get(name)))
        return jsonFail("a member", e);
      const std::string memberName(name);
      od::value inner = member.value();
      if ((e = inner.type().get(type))) return jsonFail(memberName, e);
      if (type == od::json_type::null) {
        if (first && memberName == "success") answer.firstHasSuccess = true;
        continue;
      }
      od::object innerObject;
      if ((e = inner.get_object().get(innerObject))) return jsonFail(memberName, e);
      const bool success = memberName == "success";
      if (first && success) answer.firstHasSuccess = true;
      for (auto innerResult : innerObject) {
        od::field field;
        std::string_view innerName;
        if ((e = std::move(innerResult).get(field)) || (e = field.unescaped_key().get(innerName)))
          return jsonFail(memberName, e);
        od::value v = field.value();
        if (success) {
          // Text members only, as the key's format demands.
          if ((e = v.type().get(type))) return jsonFail(memberName, e);
          if (type == od::json_type::null) continue;
          std::string_view text;
          if ((e = v.get_string().get(text))) return jsonFail(memberName + "." + std::string(innerName), e);
          if (first && innerName == "username") answer.username.assign(text);
        } else if (memberName == "error" && innerName == "description" && answer.errorDescription.empty()) {
          std::string_view text;
          if (v.get_string().get(text) == simdjson::SUCCESS) answer.errorDescription.assign(text);
        }
      }
    }
  }
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS)
    return jsonFail("the login answer", simdjson::TRAILING_CONTENT);
  return Status::Ok();
}

// The start of a frame that could not be used, for its log line.
std::string excerpt(std::string_view text) {
  constexpr size_t kShown = 200;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// How a failed read of the stream is handled: a close with 1000, 1001 or
// 1006 (a drop) leads to a counted reconnection, anything else to the
// "other error" path.
struct StreamError {
  bool counted = false;
  std::string text;
};

}  // namespace

Status ValidateHost(std::string_view host) {
  if (host.empty()) return Fail("the gateway address is empty");
  auto refuse = [](std::string_view why) {
    return Fail("invalid gateway address: " + std::string(why) +
                ": a host name or address with an optional :port is expected");
  };
  const auto [hp, fault] = utils::SplitHostPort(host);
  if (fault == utils::HostPortFault::UnclosedBracket) return refuse("unclosed '['");
  if (hp.bracketed) {
    bool hasColon = false;
    for (char c : hp.host) {
      const bool hex = isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return refuse("bad IPv6 address");
      hasColon = hasColon || c == ':';
    }
    if (!hasColon) return refuse("bad IPv6 address");
  } else {
    if (hp.host.empty() || hp.host.size() > 253) return refuse("bad host name");
    for (char c : hp.host) {
      if (!isAlnum(c) && c != '.' && c != '-') return refuse("bad character in the host name");
    }
  }
  if (fault == utils::HostPortFault::TextAfterBracket) return refuse("text after the host");
  if (!hp.hasPort) return Status::Ok();
  const auto port = utils::ParsePortDigits(hp.port);
  if (!port) return refuse("bad port");
  if (*port < 1 || *port > 65535) return refuse("port out of range");
  return Status::Ok();
}

Client::Client(std::string host, ClientOptions options)
    : options(options),
      host(std::move(host)),
      httpClient(options.requestTimeout, options.maxResponseBytes),
      msgStream(std::max<std::size_t>(1, options.queueCapacity)),
      maxConnRetry(options.maxConnRetry) {}

std::unique_ptr<Client> NewClient(std::string host, ClientOptions options) {
  return std::make_unique<Client>(std::move(host), options);
}

Client::~Client() {
  stopping.store(true);
  {
    std::lock_guard lk(stopMu);
    stopCv.notify_all();
  }
  httpClient.Cancel();
  {
    std::lock_guard lk(wsMu);
    if (wsClient) wsClient->Interrupt();
    if (dialing != nullptr) dialing->Interrupt();
  }
  msgStream.Close();
  std::lock_guard lk(streamMu);
  if (loopThread.joinable()) loopThread.join();
}

void Client::SetLinkListener(LinkListener listener) {
  std::lock_guard lk(linkMu);
  linkListener = std::move(listener);
}

GatewayLink Client::Link() const {
  std::lock_guard lk(linkMu);
  return link;
}

template <class Change>
void Client::updateLink(Change change) {
  std::lock_guard lk(linkMu);
  GatewayLink next = link;
  change(next);
  if (next == link) return;
  if (next.KeyRefused && !link.KeyRefused) {
    log::Error(
        "<conb-client> The gateway no longer accepts the API key: a login from the hub is needed "
        "(cmd.auth.login, with the gateway's link button pressed or with its credentials)");
  }
  link = std::move(next);
  if (linkListener) linkListener(link);
}

void Client::noteAnswer(const ConbeeResponse& response, const std::string& keyUsed) {
  // An answer to a request made with an older key says nothing of the
  // current one.
  if (keyUsed != ApiKey()) return;
  if (response.Refusal && response.Refusal->Type == kUnauthorizedUser) {
    updateLink([](GatewayLink& l) { l.KeyRefused = true; });
  } else if (response.StatusCode >= 200 && response.StatusCode < 300) {
    updateLink([](GatewayLink& l) { l.KeyRefused = false; });
  }
}

void Client::keyChanged() {
  updateLink([](GatewayLink& l) { l.KeyRefused = false; });
  std::lock_guard lk(stopMu);
  keyRenewed = true;
  stopCv.notify_all();
}

void Client::SetApiKeyAndHost(std::string newKey, std::string newHost) {
  bool newKeyGiven = false;
  {
    std::lock_guard lk(keyMu);
    newKeyGiven = newKey != apiKey;
    // The stream port read from one gateway says nothing of another.
    if (newHost != host) lastWebsocketPort.store(0);
    apiKey = std::move(newKey);
    host = std::move(newHost);
  }
  if (newKeyGiven) keyChanged();
}

std::string Client::ApiKey() const {
  std::lock_guard lk(keyMu);
  return apiKey;
}

std::pair<std::string, std::string> Client::hostAndKey() const {
  std::lock_guard lk(keyMu);
  return {host, apiKey};
}

Status Client::Login(const std::string& username, const std::string& password) {
  const std::string user = username.empty() ? "delight" : username;
  JsonWriter w;
  w.BeginObject();
  w.Member("devicetype", "tavrel");
  w.Member("login", user);
  w.EndObject();

  const std::string gatewayHost = hostAndKey().first;
  if (Status bad = ValidateHost(gatewayHost); bad.failed()) {
    log::Error("Error :", bad.error().text);
    return bad;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = "http://" + gatewayHost + "/api";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = w.Take();
  request.basicAuth = HttpRequest::Credentials{user, password};
  log::Debug("Sending to ", request.url);
  log::Debug("Credentials ", kMask);

  auto [response, err] = httpClient.Do(request);
  if (err.failed()) {
    log::Error("Error :", err.error().text);
    return err;
  }
  log::Debug("Status :", response->statusLine);
  log::Debug("Response :", maskUsernames(response->body));

  LoginAnswer answer;
  if (Status bad = decodeLoginAnswer(response->body, answer); bad.failed()) {
    log::Error("Login response is in wrong format", bad.error().text);
    return bad;
  }
  // An answer without a key is a refused login, whatever the HTTP status.
  if (!answer.firstHasSuccess) {
    if (!answer.errorDescription.empty()) return Fail("gateway login refused: " + answer.errorDescription);
    return Fail("gateway login answer holds no API key");
  }
  if (answer.username.empty()) return Fail("gateway login answer holds an empty API key");
  if (!usableKey(answer.username)) return Fail("gateway login answer holds an API key with unusable characters");
  {
    std::lock_guard lk(keyMu);
    apiKey = answer.username;
  }
  log::Debug("Api key:", kMask);
  keyChanged();
  return Status::Ok();
}

std::pair<std::optional<ConbeeResponse>, Status> Client::SendConbeeRequest(std::string_view method,
                                                                           std::string_view path,
                                                                           const std::optional<std::string>& body,
                                                                           const ResponseTarget& target) {
  const auto [gatewayHost, key] = hostAndKey();
  if (Status bad = ValidateHost(gatewayHost); bad.failed()) return {std::nullopt, bad};
  if (Status bad = validatePath(path); bad.failed()) return {std::nullopt, bad};
  if (!usableKey(key)) return {std::nullopt, Fail("the stored API key holds unusable characters")};

  const std::string prefix = "http://" + gatewayHost + "/api/";
  const std::string suffix = "/" + std::string(path);
  HttpRequest request;
  request.method = std::string(method);
  request.url = prefix + key + suffix;
  log::Debug("Sending to ", prefix + (key.empty() ? std::string() : std::string(kMask)) + suffix);
  log::Debug("Request ", body ? std::string_view(*body) : std::string_view());
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body + "\n";
  }
  request.headers.emplace_back("Accept", "application/json");

  auto [response, err] = httpClient.Do(request);
  if (err.failed()) {
    // Library texts may quote the address; the key never leaves the client.
    if (!key.empty()) err = Error(replaceAll(err.error().text, key, kMask));
    return {std::nullopt, err};
  }
  ConbeeResponse out{response->statusCode, std::move(response->statusLine), std::move(response->body), {}};
  out.Refusal = DecodeGatewayRefusal(out.Body);
  noteAnswer(out, key);
  if (out.Refusal) {
    std::string description = out.Refusal->Description;
    if (!key.empty()) description = replaceAll(std::move(description), key, kMask);
    Status refused =
        Fail("gateway refused the request: " + description + " (type " + std::to_string(out.Refusal->Type) + ")");
    return {std::move(out), std::move(refused)};
  }
  Status decodeErr;
  if (target) decodeErr = target(out.Body);
  return {std::move(out), decodeErr};
}

std::pair<std::optional<Config>, Status> Client::GetConbeeConfigs() {
  Config config;
  auto [response, err] = SendConbeeRequest("GET", "config", std::nullopt, DecodeInto(config));
  if (err.failed()) {
    log::Error("Can't get device descriptor . Err :", err.error().text);
    return {std::nullopt, err};
  }
  return {std::move(config), Status::Ok()};
}

std::pair<EventQueue*, Status> Client::GetMsgStream() {
  std::lock_guard lk(streamMu);
  try {
    // A live loop task (reading, or waiting to reconnect) already owns the
    // connection: hand out the queue without a second reader.
    if (loopAlive.load()) return {&msgStream, Status::Ok()};
    if (loopThread.joinable()) loopThread.join();  // a finished task
    if (Status err = wsConnect(); err.failed()) return {nullptr, err};
    startWsEventLoop();
    return {&msgStream, Status::Ok()};
  } catch (const std::exception& e) {
    log::Error("<PlorClient> Process CRASHED with error : ", e.what());
    isWsConnectionActive.store(false);
    return {nullptr, Fail(std::string("event stream not opened: ") + e.what())};
  }
}

Status Client::wsConnect() {
  int port = 443;
  auto [config, configErr] = GetConbeeConfigs();
  if (configErr.failed()) {
    log::Error("<conb-client> Failed to load config. Err:", configErr.error().text);
    if (Link().KeyRefused) {
      // Dialling would not help: nothing works until the hub logs in again.
      isWsConnectionActive.store(false);
      updateLink([](GatewayLink& l) {
        l.StreamOpen = false;
        l.Failure = "the gateway refuses the API key";
      });
      return configErr;
    }
    // A busy gateway did not answer this once: its port has not changed.
    if (const int last = lastWebsocketPort.load(); last != 0) port = last;
  } else {
    if (config->Websocketport != 0) port = config->Websocketport;
    lastWebsocketPort.store(port);
  }
  const std::string gatewayHost = hostAndKey().first;
  // A refused address is never logged: it may carry credentials.
  Status err = ValidateHost(gatewayHost);
  const std::string hostPart = hostWithoutPort(gatewayHost);
  if (err.ok()) {
    const std::string address = hostPart + ":" + std::to_string(port);
    log::Info("<conb-client> Establishing WS connection to host : ", address);
    log::Info("<conb-client> Connecting to ", "ws://" + address);
    if (port < 1 || port > 65535) err = Fail("invalid WebSocket port " + std::to_string(port));
  }
  std::unique_ptr<WsConnection> conn;
  if (err.ok()) {
    conn = std::make_unique<WsConnection>(WsOptions{options.dialTimeout, options.streamIdleTimeout, &streamProgress});
    std::lock_guard lk(wsMu);
    // Registered so the destructor can interrupt the dial; checked under
    // the same lock the destructor takes after setting stopping.
    if (stopping.load())
      err = Fail("websocket: the client is shutting down");
    else
      dialing = conn.get();
  }
  if (err.ok()) {
    std::string dialHost = hostPart;
    if (dialHost.size() > 2 && dialHost.front() == '[') dialHost = dialHost.substr(1, dialHost.size() - 2);
    err = conn->Connect(dialHost, port);
    std::lock_guard lk(wsMu);
    dialing = nullptr;
    if (err.ok() && stopping.load()) err = Fail("websocket: the client is shutting down");
    if (err.ok()) wsClient = std::move(conn);  // releases any previous connection
  }
  if (err.failed()) {
    log::Error("<conb-client> Dial error", err.error().text);
    isWsConnectionActive.store(false);
    updateLink([&err](GatewayLink& l) {
      l.StreamOpen = false;
      l.Failure = "event stream not opened: " + err.error().text;
    });
    return err;
  }
  isWsConnectionActive.store(true);
  log::Info("<conb-client> Connected ");
  updateLink([](GatewayLink& l) {
    l.StreamOpen = true;
    l.Failure.clear();
  });
  return Status::Ok();
}

void Client::startWsEventLoop() {
  loopAlive.store(true);
  try {
    loopThread = std::thread([this] { eventLoop(); });
  } catch (...) {
    loopAlive.store(false);
    throw;
  }
}

void Client::dropConnection() {
  std::unique_ptr<WsConnection> old;
  {
    std::lock_guard lk(wsMu);
    old = std::move(wsClient);
  }
}

bool Client::waitBeforeRetry(std::chrono::milliseconds wait, bool untilNewKey) {
  std::unique_lock lk(stopMu);
  stopCv.wait_for(lk, wait, [&] { return stopping.load() || (untilNewKey && keyRenewed); });
  keyRenewed = false;
  return !stopping.load();
}

bool Client::announceStreamOpened() {
  ConbeeEvent marker;
  marker.StreamOpened = true;
  return msgStream.Put(std::move(marker));
}

void Client::eventLoop() {
  try {
    log::Debug("<conb-client> Starting event loop . Client is connected = ", isWsConnectionActive.load());
    simdjson::ondemand::parser parser;  // reused for every message of this task
    std::string payload;
    std::optional<StreamError> lastErr;
    bool announced = false;  // the marker for the current connection is queued
    while (!stopping.load()) {
      streamProgress.Beat();
      ConbeeEvent event;
      if (isWsConnectionActive.load()) {
        if (!announced) {
          if (!announceStreamOpened()) break;  // the client is being destroyed
          announced = true;
        }
        // Only this task replaces wsClient while it runs, so it reads
        // without holding wsMu (which the destructor needs to interrupt).
        WsConnection* conn = wsClient.get();
        const WsReadResult read = conn->Read(payload);
        if (stopping.load()) break;
        if (read.kind == WsReadResult::Kind::Message) {
          // Read reserved the padding after the frame.
          if (Status bad = DecodeJson(
                  parser, simdjson::padded_string_view(payload.data(), payload.size(), payload.capacity()), event);
              bad.failed()) {
            // One unusable frame costs only itself: the connection is fine.
            log::Error("<conb-client> Event skipped, it does not decode: ", bad.error().text,
                       " Frame: ", excerpt(payload));
            continue;
          }
          lastErr.reset();
        } else {
          const bool counted = read.kind == WsReadResult::Kind::Closed &&
                               (read.closeCode == 1000 || read.closeCode == 1001 || read.closeCode == 1006);
          lastErr = StreamError{counted, read.errorText};
        }
      }

      if (!lastErr && isWsConnectionActive.load()) {
        log::Debug("<conb-client> New event. sending to ch ");
        if (!msgStream.Put(std::move(event))) break;  // the client is being destroyed
        continue;
      }
      announced = false;
      if (lastErr && isWsConnectionActive.load()) {
        updateLink([&lastErr](GatewayLink& l) {
          l.StreamOpen = false;
          l.Failure = "event stream lost: " + lastErr->text;
        });
      }
      if (lastErr && !lastErr->counted && isWsConnectionActive.load()) {
        isWsConnectionActive.store(false);
        dropConnection();
        log::Error("<conb-client> Other error  ", lastErr->text);
        if (!waitBeforeRetry(options.otherErrorWait, false)) break;
        (void)wsConnect();  // logged there; the outcome shows in isWsConnectionActive
        continue;
      }
      isWsConnectionActive.store(false);
      dropConnection();
      log::Error("<conb-client> CloseError : ", lastErr ? lastErr->text : std::string());
      if (connectionRetryCounter.load() >= maxConnRetry) break;
      // Nothing works with a refused key until the hub logs in again: try
      // seldom, and at once after a login.
      const bool keyRefused = Link().KeyRefused;
      if (keyRefused) {
        log::Info("<conb-client> Reconnecting after a login from the hub, or in ",
                  std::chrono::duration_cast<std::chrono::seconds>(options.keyRefusedWait).count(), " seconds...");
      } else {
        log::Info("<conb-client> Reconnecting after 10 seconds...");
      }
      connectionRetryCounter.fetch_add(1);
      if (!waitBeforeRetry(keyRefused ? options.keyRefusedWait : options.reconnectWait, keyRefused)) break;
      (void)wsConnect();  // logged there; the outcome shows in isWsConnectionActive
    }
    connectionRetryCounter.store(0);
  } catch (const std::exception& e) {
    log::Error("<conb-client> Process CRASHED with error : ", e.what());
  }
  isWsConnectionActive.store(false);
  updateLink([](GatewayLink& l) {
    l.StreamOpen = false;
    if (l.Failure.empty()) l.Failure = "event stream stopped";
  });
  log::Info("<conb-client> Event loop was is stopped");
  loopAlive.store(false);
}

}  // namespace tavrel::conbee
