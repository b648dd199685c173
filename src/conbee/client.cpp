// The gateway client: REST requests, login, the gateway configuration and
// the link state. The event stream is in event_stream.cpp.
#include "conbee/client.h"

#include <algorithm>

#include "utils/host_port.h"
#include "utils/json_writer.h"
#include "utils/log.h"

namespace tavrel::conbee {
namespace {

// Shown in log lines in place of a secret (key, credentials, user name key).
constexpr std::string_view kMask = "********";

// ASCII-only range tests: they do not depend on the locale, and a byte above 127 fails both,
// whether char is signed or not.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Paths are built by callers from gateway ids: "config", "lights/3/state".
Status validatePath(std::string_view path) {
  // A path passes only when every character is a letter, digit, '/', '_' or '-'. "lights/3/state"
  // passes and "lights?x" fails on '?'. Dots are refused, so "." and ".." segments cannot appear.
  // An empty path passes, and the URL then ends in "KEY/".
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
  // "." and ".." are refused because, as a URL path segment, they mean the current and parent
  // directory. An empty key passes the loop, so Login checks for emptiness before calling this.
  if (key == "." || key == "..") return false;
  for (char c : key) {
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.' && c != '~') return false;
  }
  return true;
}

// Replaces every occurrence of what, left to right. An empty what returns the text unchanged,
// because find would match at every position and the loop would never end.
std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  // The search resumes after the inserted text, so a replacement that contains what is not scanned
  // again. Replacing "ab" with "xab" in "ab" gives "xab", and the next search starts at 3.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

Status ValidateHost(std::string_view host) {
  if (host.empty()) return Fail("the gateway address is empty");
  auto refuse = [](std::string_view why) {
    return Fail("invalid gateway address: " + std::string(why) +
                ": a host name or address with an optional :port is expected");
  };
  // UnclosedBracket is answered before hp is examined. TextAfterBracket is reported only after the
  // host itself has passed.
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
    // 253 characters is the longest DNS name. Only letters, digits, '.' and '-' are allowed, which
    // refuses '@', '/', '?', '%' and spaces.
    if (hp.host.empty() || hp.host.size() > 253) return refuse("bad host name");
    for (char c : hp.host) {
      if (!isAlnum(c) && c != '.' && c != '-') return refuse("bad character in the host name");
    }
  }
  if (fault == utils::HostPortFault::TextAfterBracket) return refuse("text after the host");
  if (!hp.hasPort) return Status::Ok();
  const auto port = utils::ParsePortDigits(hp.port);
  // A port that does not parse is a "bad port". A parsed value outside 1-65535 gets the separate
  // range message.
  if (!port) return refuse("bad port");
  if (*port < 1 || *port > 65535) return refuse("port out of range");
  return Status::Ok();
}

Client::Client(std::string host, ClientOptions options)
    : options(options), host(std::move(host)), httpClient(options.requestTimeout, options.maxResponseBytes) {}

std::unique_ptr<Client> NewClient(std::string host, ClientOptions options) {
  return std::make_unique<Client>(std::move(host), options);
}

// Teardown wakes every place the loop task can wait before joining it: the retry wait, the HTTP
// request, the read or dial, and the wait for a receiver.
Client::~Client() {
  stopping.store(true);
  {
    // Notifying under stopMu means a retry waiter that has just seen stopping as false cannot miss
    // this wake.
    std::lock_guard lk(stopMu);
    stopCv.notify_all();
  }
  httpClient.Cancel();
  {
    // wsMu is held so the reading task cannot replace wsClient or dialing while they are
    // interrupted.
    std::lock_guard lk(wsMu);
    if (wsClient) wsClient->Interrupt();
    if (dialing != nullptr) dialing->Interrupt();
  }
  {
    // Taken so that a loop task waiting for a receiver sees stopping.
    std::lock_guard lk(receiverMu);
  }
  receiverCv.notify_all();
  // streamMu is held through the join, so OpenStream cannot start a new loop task while the client
  // is being destroyed.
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

// The change is applied to a copy. An unchanged link neither logs nor calls the listener, so
// repeated refusals log once, on the false-to-true edge. The listener runs under linkMu, so it
// sees changes in order.
void Client::updateLink(const std::function<void(GatewayLink&)>& change) {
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
  // Only a 2xx status clears the flag. A 404 without a refusal leaves KeyRefused as it was.
  if (response.Refusal && response.Refusal->Type == kUnauthorizedUser) {
    updateLink([](GatewayLink& l) { l.KeyRefused = true; });
  } else if (response.StatusCode >= 200 && response.StatusCode < 300) {
    updateLink([](GatewayLink& l) { l.KeyRefused = false; });
  }
}

void Client::keyChanged() {
  // updateLink has released linkMu before stopMu is taken, so the two locks are never held
  // together.
  updateLink([](GatewayLink& l) { l.KeyRefused = false; });
  std::lock_guard lk(stopMu);
  // keyRenewed lets a retry wait that was waiting for a new key go ahead at once.
  keyRenewed = true;
  stopCv.notify_all();
}

void Client::SetApiKeyAndHost(std::string newKey, std::string newHost) {
  bool newKeyGiven = false;
  {
    std::lock_guard lk(keyMu);
    // The key is compared before it is moved. A host change alone does not call keyChanged.
    newKeyGiven = newKey != apiKey;
    // The stream port read from one gateway says nothing of another.
    if (newHost != host) lastWebsocketPort.store(0);
    // Key and host are replaced together under keyMu, so a request always reads a matching pair.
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
  // The default user name is used both in the body and in the Basic credentials.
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
  // The gateway returns the new key as the "username" member, so its values are masked before
  // logging.
  log::Debug("Response :", MaskMemberValues(response->body, "username", kMask));

  LoginAnswer answer;
  if (Status bad = DecodeLoginAnswer(response->body, answer); bad.failed()) {
    log::Error("Login response is in wrong format", bad.error().text);
    return bad;
  }
  // An answer without a key is a refused login, whatever the HTTP status.
  if (!answer.FirstHasSuccess) {
    if (!answer.ErrorDescription.empty()) return Fail("gateway login refused: " + answer.ErrorDescription);
    return Fail("gateway login answer holds no API key");
  }
  // The key is stored only after every check has passed, so a failed login leaves the old key in
  // place.
  if (answer.Username.empty()) return Fail("gateway login answer holds an empty API key");
  if (!usableKey(answer.Username)) return Fail("gateway login answer holds an API key with unusable characters");
  {
    std::lock_guard lk(keyMu);
    apiKey = answer.Username;
  }
  log::Debug("Api key:", kMask);
  // Unlike SetApiKeyAndHost, this clears the refusal and wakes a waiting retry even when the
  // gateway returns the same key.
  keyChanged();
  return Status::Ok();
}

std::pair<std::optional<ConbeeResponse>, Status> Client::SendConbeeRequest(std::string_view method,
                                                                           std::string_view path,
                                                                           const std::optional<std::string>& body,
                                                                           const ResponseTarget& target) {
  // One locked read, so a concurrent SetApiKeyAndHost cannot pair one gateway's host with
  // another's key.
  const auto [gatewayHost, key] = hostAndKey();
  if (Status bad = ValidateHost(gatewayHost); bad.failed()) return {std::nullopt, bad};
  if (Status bad = validatePath(path); bad.failed()) return {std::nullopt, bad};
  if (!usableKey(key)) return {std::nullopt, Fail("the stored API key holds unusable characters")};

  const std::string prefix = "http://" + gatewayHost + "/api/";
  const std::string suffix = "/" + std::string(path);
  HttpRequest request;
  request.method = std::string(method);
  request.url = prefix + key + suffix;
  // The log line shows the URL with the key replaced by the mask.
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
  // The refusal is recorded before returning. noteAnswer gets the key that was actually sent, so a
  // key changed meanwhile is not marked refused.
  out.Refusal = DecodeGatewayRefusal(out.Body);
  noteAnswer(out, key);
  if (out.Refusal) {
    std::string description = out.Refusal->Description;
    if (!key.empty()) description = replaceAll(std::move(description), key, kMask);
    Status refused =
        Fail("gateway refused the request: " + description + " (type " + std::to_string(out.Refusal->Type) + ")");
    // A refused request returns both the response and an error, and the target is never run on it.
    return {std::move(out), std::move(refused)};
  }
  Status decodeErr;
  if (target) decodeErr = target(out.Body);
  return {std::move(out), decodeErr};
}

std::pair<std::optional<Config>, Status> Client::GetConbeeConfigs() {
  Config config;
  // DecodeInto keeps a reference to config. That works because SendConbeeRequest finishes decoding
  // before it returns.
  auto [response, err] = SendConbeeRequest("GET", "config", std::nullopt, DecodeInto(config));
  // Any failure, including a decoding error that came back with a response, yields no
  // configuration.
  if (err.failed()) {
    log::Error("Can't get device descriptor . Err :", err.error().text);
    return {std::nullopt, err};
  }
  return {std::move(config), Status::Ok()};
}

}  // namespace tavrel::conbee
