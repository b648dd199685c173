// The libmosquitto adapter: connection attempts, awaitable subscriptions,
// the inbound queue and the bounded outbound window, URI parsing, the TLS
// context and why its verification failed.
//
// Threads and locks: see the header. mosqMu_ is taken before any other lock
// of this client (the callbacks run with it held and take stateMu_, ackMu_,
// pubMu_, ownMu_ and the handlers' locks), never while one of them is held.
#include "jolklib/mosquitto_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "utils/host_port.h"
#include "utils/log.h"

namespace tavrel::jolk {
namespace {

// libmosquitto's default in-flight window for outbound QoS 1/2 messages,
// left unchanged.
constexpr std::size_t kInflightWindow = 20;
// Granted QoS value of a refused subscription in a SUBACK.
constexpr int kSubscriptionRefused = 0x80;
// How long one turn of an attempt's loop waits for the socket.
constexpr int kLoopTurnMs = 100;
// How long one turn of the connected network loop waits for the socket; a
// packet another task could not write at once, or the stop, wakes it sooner.
// Keep-alives are sent from these turns.
constexpr int kNetworkTurnMs = 1000;
// Over 3.1.1, the most own publications awaited back, and how long each is
// awaited: an echo the broker dropped (its queue for us was full, the
// connection was lost) leaves a record that only these bounds remove.
constexpr std::size_t kOwnRecordLimit = 4096;
constexpr auto kOwnRecordAge = std::chrono::seconds(30);

void initLibraryOnce() {
  // mosquitto_lib_init must run once per process before any client is made;
  // mosquitto_lib_cleanup is never called since clients live until exit.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string mosqError(int rc) {
  return mosquitto_strerror(rc);
}

// The text of a failure whose errno was saved when it happened.
std::string mosqError(int rc, int savedErrno) {
  return rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(savedErrno)) : mosqError(rc);
}

// Why an attempt failed before the broker answered, from libmosquitto's
// result and the errno saved with it. A failed certificate verification is
// told apart by its own record (tlsFailureOf).
BrokerFailure failureOf(int rc, int savedErrno) {
  if (rc == MOSQ_ERR_EAI) return BrokerFailure::NameNotResolved;
  if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) return BrokerFailure::TlsHandshake;
  if (rc == MOSQ_ERR_CONN_REFUSED || rc == MOSQ_ERR_PROTOCOL) return BrokerFailure::Refused;
  if (rc == MOSQ_ERR_ERRNO && savedErrno == ECONNREFUSED) return BrokerFailure::Refused;
  // Unreachable network or host, no answer in time, a connection reset
  // during the handshake.
  return BrokerFailure::Unreachable;
}

// Why the broker refused: the CONNACK return code (MQTT 3.1.1), or the
// MQTT 5 reason code a broker may send instead.
BrokerFailure failureOfConnack(int rc) {
  switch (rc) {
    case 2:     // identifier rejected
    case 0x85:  // client identifier not valid
      return BrokerFailure::IdRejected;
    case 3:     // server unavailable
    case 0x88:  // server unavailable
    case 0x89:  // server busy
      return BrokerFailure::Unavailable;
    case 4:     // bad user name or password
    case 5:     // not authorised
    case 0x86:  // bad user name or password
    case 0x87:  // not authorized
    case 0x8a:  // banned
      return BrokerFailure::NotAuthorised;
    default:  // 1 unacceptable protocol version, and the rest
      return BrokerFailure::Refused;
  }
}

// Why OpenSSL refused the broker's certificate chain: an X509_V_ERR_* result.
BrokerFailure tlsFailureOf(int verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return BrokerFailure::TlsExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return BrokerFailure::TlsNotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return BrokerFailure::TlsNameMismatch;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return BrokerFailure::TlsUntrusted;
    default:
      return BrokerFailure::TlsHandshake;
  }
}

// The most specific reason OpenSSL left for the call that just failed
// (the first entry of this thread's error queue), and clears the queue.
std::string openSslReason() {
  const unsigned long first = ERR_peek_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  std::string text = reason != nullptr ? reason : "unknown error";
  ERR_clear_error();
  return text;
}

// A passphrase prompt would wait on a terminal nobody watches: an encrypted
// key is refused instead.
int noPassphrase(char*, int, int, void*) {
  return 0;
}

bool isAddressLiteral(const std::string& host) {
  in6_addr buf{};
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// A broker that does not speak MQTT 5 answers its CONNECT with the 3.1.1
// "unacceptable protocol version", which libmosquitto reports as the MQTT 5
// reason; an MQTT 5 broker may refuse it with that reason too.
bool refusesProtocol(int rc) {
  return rc == CONNACK_REFUSED_PROTOCOL_VERSION || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
}

// FNV-1a, 64 bits on every architecture (std::hash has 32 on armhf): two
// different messages must practically never be taken for one another.
std::uint64_t hashOf(std::string_view topic, std::string_view payload) {
  std::uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  mix(topic);
  // A topic holds no NUL, so the boundary between the two is unambiguous.
  mix(std::string_view("\0", 1));
  mix(payload);
  return h;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::pair<BrokerEndpoint, Status> ParseServerUri(std::string_view uri) {
  // The URI itself is left out of the error: it could hold credentials.
  auto refuse = [](const std::string& why) {
    return std::pair<BrokerEndpoint, Status>{BrokerEndpoint{}, Fail("invalid MQTT server URI: " + why)};
  };
  std::string_view rest = uri;
  bool tls = false;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(rest.substr(0, sep));
    tls = scheme == "mqtts" || scheme == "ssl";
    if (scheme != "tcp" && scheme != "mqtt" && !tls) {
      return refuse("scheme " + scheme + " is not supported, only tcp://, mqtt://, mqtts:// and ssl://");
    }
    rest.remove_prefix(sep + 3);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return refuse("no host");
  if (rest.find_first_of("/@?# \t") != std::string_view::npos) return refuse("expected host[:port]");

  const auto [hp, fault] = utils::SplitHostPort(rest);
  if (fault == utils::HostPortFault::UnclosedBracket) return refuse("unclosed [");
  if (fault == utils::HostPortFault::TextAfterBracket) return refuse("expected :port after ]");
  if (!hp.bracketed && hp.port.find(':') != std::string_view::npos) {
    return refuse("an IPv6 host must be written in brackets");
  }
  if (hp.hasPort && hp.port.empty()) return refuse("empty port");
  BrokerEndpoint ep;
  ep.tls = tls;
  ep.port = tls ? 8883 : 1883;
  ep.host = std::string(hp.host);
  if (ep.host.empty()) return refuse("no host");
  if (hp.hasPort) {
    const auto port = utils::ParsePortDigits(hp.port);
    if (!port || *port < 1 || *port > 65535) return refuse("port must be a number from 1 to 65535");
    ep.port = static_cast<int>(*port);
  }
  return {std::move(ep), Status::Ok()};
}

MosquittoClient::MosquittoClient(MosquittoSettings settings, MosquittoHandlers handlers)
    : settings_(std::move(settings)),
      handlers_(std::move(handlers)),
      inWarnAt_(firstWarnDepth()),
      protocol_(settings_.cleanSession ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311) {
  initLibraryOnce();
  const char* id = settings_.clientId.empty() ? nullptr : settings_.clientId.c_str();
  mosq_ = mosquitto_new(id, settings_.cleanSession, this);
  if (mosq_ == nullptr) {
    initError_ =
        Fail(errno == ENOMEM ? "out of memory making the MQTT client" : "invalid MQTT client settings (client id)");
  } else {
    if (!settings_.username.empty()) {
      const char* pw = settings_.password.empty() ? nullptr : settings_.password.c_str();
      if (int rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(), pw); rc != MOSQ_ERR_SUCCESS) {
        initError_ = Fail("invalid MQTT credentials: " + mosqError(rc));
      }
    }
    // Each event is one small publication: with Nagle's algorithm each waits
    // for the broker's delayed TCP acknowledgement of the one before, and the
    // event path crawls at a few hundred per second.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol_.load());
    mosquitto_connect_callback_set(mosq_, &MosquittoClient::onConnectCb);
    mosquitto_disconnect_callback_set(mosq_, &MosquittoClient::onDisconnectCb);
    mosquitto_subscribe_callback_set(mosq_, &MosquittoClient::onSubscribeCb);
    mosquitto_publish_callback_set(mosq_, &MosquittoClient::onPublishCb);
    mosquitto_message_callback_set(mosq_, &MosquittoClient::onMessageCb);
    if (settings_.broker.tls && initError_.ok()) setUpTls();
    // Not threaded: a publication is written to the socket on the calling
    // thread, under mosqMu_, instead of waking the network thread for each.
    // mosqMu_ makes every call into the library one at a time.
    mosquitto_threaded_set(mosq_, false);
  }
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0 && initError_.ok())
    initError_ = Fail(std::string("cannot make an event fd: ") + std::strerror(errno));
  delivery_ = std::thread([this] { deliveryLoop(); });
}

MosquittoClient::~MosquittoClient() {
  {
    std::lock_guard lk(stateMu_);
    stopping_ = true;
  }
  stopRequested_.notify_all();
  inbound_.Close();
  if (mosq_ != nullptr) {
    {
      std::lock_guard lib(mosqMu_);
      mosquitto_disconnect(mosq_);
    }
    // The network thread sees stopping_ after this turn.
    wakeNetwork();
    if (network_.joinable()) network_.join();
  }
  failPendingSubscriptions();
  if (delivery_.joinable()) delivery_.join();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool MosquittoClient::setUpTls() {
  ERR_clear_error();
  auto fail = [this](const std::string& why) {
    initError_ = Fail("TLS: " + why);
    initFailure_ = BrokerFailure::TlsSetup;
    return false;
  };
  tls_ = SSL_CTX_new(TLS_client_method());
  if (tls_ == nullptr) return fail("cannot make a TLS context: " + openSslReason());
  SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
  // Every handshake verifies the chain, through verifyChainCb, which keeps
  // OpenSSL's verdict and why.
  SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(tls_, &MosquittoClient::verifyChainCb, this);
  SSL_CTX_set_default_passwd_cb(tls_, &noPassphrase);

  const TlsFiles& files = settings_.tls;
  if (files.caFile.empty()) {
    // The system's authorities: OpenSSL's default file and directory
    // (/etc/ssl/certs on Debian, ca-certificates).
    if (SSL_CTX_set_default_verify_paths(tls_) != 1) {
      return fail("cannot read the system's certificate authorities: " + openSslReason());
    }
  } else if (SSL_CTX_load_verify_file(tls_, files.caFile.c_str()) != 1) {
    return fail("cannot read the CA file " + files.caFile + ": " + openSslReason());
  }
  if (files.certFile.empty() != files.keyFile.empty()) {
    return fail("a client certificate needs its key file, and a key its certificate file");
  }
  if (!files.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(tls_, files.certFile.c_str()) != 1) {
      return fail("cannot read the client certificate file " + files.certFile + ": " + openSslReason());
    }
    if (SSL_CTX_use_PrivateKey_file(tls_, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return fail("cannot use the client key file " + files.keyFile +
                  " (an unencrypted PEM key, the client certificate's): " + openSslReason());
    }
    if (SSL_CTX_check_private_key(tls_) != 1) return fail("the client key does not belong to the client certificate");
  }

  // The name checked against the certificate: the host as configured, a DNS
  // name or an address literal (matched against the subject alternative
  // names' addresses).
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls_);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string& host = settings_.broker.host;
  const int named = isAddressLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (named != 1) return fail("cannot check the broker's certificate against " + host);

  // libmosquitto's defaults for a context of its user stay off: applied to
  // ours they would install libmosquitto's own verification, which its 2.0
  // releases cannot run on a context made outside the library.
  // mosquitto_tls_set only switches TLS on here; the files are ours, loaded
  // above.
  int rc = mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, tls_);
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = files.caFile.empty()
             ? mosquitto_tls_set(mosq_, nullptr, X509_get_default_cert_dir(), nullptr, nullptr, nullptr)
             : mosquitto_tls_set(mosq_, files.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) return fail("cannot set up the MQTT client for TLS: " + mosqError(rc));
  return true;
}

int MosquittoClient::verifyChainCb(X509_STORE_CTX* store, void* self) {
  const int ok = X509_verify_cert(store);
  int result = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(store);
  if (ok != 1 && result == X509_V_OK) result = X509_V_ERR_UNSPECIFIED;
  static_cast<MosquittoClient*>(self)->tlsVerifyResult_ = result;
  return ok;
}

void MosquittoClient::wakeIfUnwritten() {
  bool unwritten = false;
  {
    std::lock_guard lib(mosqMu_);
    unwritten = mosquitto_want_write(mosq_);
  }
  if (unwritten) wakeNetwork();
}

void MosquittoClient::wakeNetwork() {
  const std::uint64_t one = 1;
  // A full counter (never in practice) already means "wake up".
  if (write(wakeFd_, &one, sizeof one) < 0) return;
}

int MosquittoClient::turn(int timeoutMs) {
  int fd = -1;
  bool wantWrite = false;
  {
    std::lock_guard lib(mosqMu_);
    fd = mosquitto_socket(mosq_);
    wantWrite = mosquitto_want_write(mosq_);
  }
  if (fd < 0) return MOSQ_ERR_NO_CONN;
  // Waits without mosqMu_, so that publishers write meanwhile.
  std::array<pollfd, 2> fds{pollfd{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                            pollfd{wakeFd_, POLLIN, 0}};
  if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
  if ((fds[1].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    if (read(wakeFd_, &count, sizeof count) < 0) count = 0;  // drained by an earlier turn
  }
  std::lock_guard lib(mosqMu_);
  // Closed, or replaced, while this turn waited: the next turn looks again.
  if (mosquitto_socket(mosq_) != fd) return MOSQ_ERR_SUCCESS;
  int rc = MOSQ_ERR_SUCCESS;
  if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mosquitto_loop_read(mosq_, 1);
  // Packets queued meanwhile: the callbacks' (acknowledgements,
  // subscriptions), and the rest of what a publisher could not write at once.
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
  return rc;
}

Status MosquittoClient::ConnectOnce(std::chrono::milliseconds bound) {
  if (initError_.failed()) return initError_;
  {
    std::lock_guard lk(stateMu_);
    if (background_) return Fail("the MQTT client already runs in the background");
  }
  return attempt(bound);
}

Status MosquittoClient::attempt(std::chrono::milliseconds bound) {
  bool firstAttempt = false;
  {
    std::lock_guard lk(stateMu_);
    attempting_ = true;
    attemptOutcome_.reset();
    attemptFailure_.reset();
    firstAttempt = !everConnectAsync_;
  }
  // Ends the attempt; a failure is reported with the reason a callback found,
  // else with `why`. Not while stopping: that is no failure of the broker.
  auto finish = [this](Status outcome, BrokerFailure why) {
    bool report = false;
    const int verified = tlsVerifyResult_;
    {
      std::lock_guard lk(stateMu_);
      attempting_ = false;
      if (outcome.failed() && !stopping_) {
        report = true;
        // A refused certificate is the reason, whatever libmosquitto made of
        // the handshake's end.
        why = verified > X509_V_OK ? tlsFailureOf(verified) : attemptFailure_.value_or(why);
      }
    }
    if (report && verified > X509_V_OK) {
      log::Debug("<MqttAd> Broker certificate refused: ", X509_verify_cert_error_string(verified));
    }
    if (report && handlers_.onConnectFailed) handlers_.onConnectFailed(why);
    return outcome;
  };

  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    BrokerFailure why = BrokerFailure::Unreachable;
    protocolRefused_ = false;
    const std::optional<Status> outcome = driveAttempt(firstAttempt, deadline, why);
    if (!outcome) return finish(Fail("connect timed out"), BrokerFailure::Unreachable);
    bool fallBack = false;
    {
      std::lock_guard lk(stateMu_);
      fallBack = outcome->failed() && protocolRefused_ && protocol_ == MQTT_PROTOCOL_V5 && !stopping_;
      if (fallBack) {
        // Not a failure of this attempt: it goes on with 3.1.1.
        attemptOutcome_.reset();
        attemptFailure_.reset();
        firstAttempt = !everConnectAsync_;
      }
    }
    if (!fallBack) return finish(*outcome, why);
    protocol_ = MQTT_PROTOCOL_V311;
    {
      std::lock_guard lib(mosqMu_);
      mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    }
    log::Info("<MqttAd> Broker does not accept MQTT 5, connecting with MQTT 3.1.1");
  }
}

std::optional<Status> MosquittoClient::driveAttempt(bool firstAttempt, std::chrono::steady_clock::time_point deadline,
                                                    BrokerFailure& why) {
  // The first attempt sets host, port and keep-alive; later ones reuse them.
  int rc = MOSQ_ERR_SUCCESS;
  int err = 0;
  tlsVerifyResult_ = -1;
  {
    std::lock_guard lib(mosqMu_);
    errno = 0;
    rc = firstAttempt ? mosquitto_connect_async(mosq_, settings_.broker.host.c_str(), settings_.broker.port,
                                                settings_.keepAliveSeconds)
                      : mosquitto_reconnect_async(mosq_);
    err = errno;
  }
  if (firstAttempt && rc != MOSQ_ERR_INVAL && rc != MOSQ_ERR_NOMEM) {
    std::lock_guard lk(stateMu_);
    everConnectAsync_ = true;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    why = failureOf(rc, err);
    return Fail(mosqError(rc, err));
  }

  while (std::chrono::steady_clock::now() < deadline) {
    errno = 0;
    rc = turn(kLoopTurnMs);
    err = errno;
    // A broker that knows only 3.1.1 may answer an MQTT 5 CONNECT with a
    // CONNACK that libmosquitto cannot read as MQTT 5.
    if (protocol_ == MQTT_PROTOCOL_V5 && (rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_MALFORMED_PACKET) &&
        tlsVerifyResult_ <= X509_V_OK) {
      protocolRefused_ = true;
    }
    std::optional<Status> decided;
    {
      std::lock_guard lk(stateMu_);
      if (stopping_) decided = Fail("the MQTT client is stopping");
      if (attemptOutcome_) decided = attemptOutcome_;
    }
    if (decided) return decided;
    if (rc != MOSQ_ERR_SUCCESS) {
      why = failureOf(rc, err);
      return Fail(mosqError(rc, err));
    }
  }
  return std::nullopt;
}

void MosquittoClient::RunInBackground() {
  if (initError_.failed()) return;
  std::lock_guard lk(stateMu_);
  if (background_ || stopping_) return;
  background_ = true;
  network_ = std::thread([this] { networkLoop(); });
}

void MosquittoClient::networkLoop() {
  // Losses and failed attempts since the last connection; the n-th is
  // followed by a pause of n*n seconds. A client never attempted starts at once.
  unsigned failures = 0;
  {
    std::lock_guard lk(stateMu_);
    failures = connected_ || !everConnectAsync_ ? 0 : 1;
  }
  while (true) {
    networkProgress_.Beat();
    if (!Connected()) {
      if (failures > 0 && !pauseUnlessStopping(failures)) return;
      if (attempt(settings_.connectTimeout).failed()) {
        ++failures;
      } else {
        failures = 0;
      }
      continue;
    }
    const int rc = turn(kNetworkTurnMs);
    {
      std::lock_guard lk(stateMu_);
      if (stopping_) return;
    }
    if (rc == MOSQ_ERR_SUCCESS) continue;
    // The connection is gone (handleDisconnect has run), or libmosquitto
    // refuses to go on with it: either way a new one is made after a pause.
    failures = std::max(failures, 1u);
    if (Connected()) {
      {
        std::lock_guard lib(mosqMu_);
        mosquitto_disconnect(mosq_);
      }
      if (!pauseUnlessStopping(failures)) return;
    }
  }
}

bool MosquittoClient::pauseUnlessStopping(unsigned n) {
  const unsigned long long capped = std::min(n, 1000u);
  const auto seconds = std::min<unsigned long long>(capped * capped, std::max(1u, settings_.reconnectDelayMaxSeconds));
  std::unique_lock lk(stateMu_);
  return !stopRequested_.wait_for(lk, std::chrono::seconds(seconds), [&] { return stopping_; });
}

AckOutcome MosquittoClient::Subscribe(const std::string& topic, int qos, std::chrono::milliseconds bound) {
  if (initError_.failed()) return {true, initError_, false};
  // Checked here, before any answer about the connection, so that a topic
  // kept for the next connection is always one the broker can take.
  if (mosquitto_sub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS) {
    return {true, Fail("invalid topic filter"), false};
  }
  {
    std::lock_guard lk(ownMu_);
    if (std::find(filters_.begin(), filters_.end(), topic) == filters_.end()) filters_.push_back(topic);
  }
  int mid = 0;
  int rc = MOSQ_ERR_SUCCESS;
  {
    std::lock_guard lib(mosqMu_);
    rc = noLocal_ ? mosquitto_subscribe_v5(mosq_, &mid, topic.c_str(), qos, MQTT_SUB_OPT_NO_LOCAL, nullptr)
                  : mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos);
  }
  wakeIfUnwritten();
  if (rc == MOSQ_ERR_NO_CONN) return {true, Fail(mosqError(rc)), true};
  if (rc != MOSQ_ERR_SUCCESS) return {true, Fail(mosqError(rc)), false};

  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<AckOutcome> outcome;
  };
  auto waiter = std::make_shared<Waiter>();
  awaitAck(mid, [waiter](const AckOutcome& o) {
    std::lock_guard lk(waiter->mu);
    waiter->outcome = o;
    waiter->cv.notify_all();
  });
  std::unique_lock lk(waiter->mu);
  if (waiter->cv.wait_for(lk, bound, [&] { return waiter->outcome.has_value(); })) return *waiter->outcome;
  lk.unlock();
  {
    std::lock_guard ack(ackMu_);
    pendingSubacks_.erase(mid);
  }
  lk.lock();
  if (waiter->outcome) return *waiter->outcome;
  // A connection lost between the request and its registration above fails
  // no waiter; it is still a lost connection, not a broker that stayed silent.
  if (!Connected()) return {true, Fail("connection lost before the broker answered"), true};
  return {};
}

void MosquittoClient::SubscribeAsync(const std::vector<std::pair<std::string, int>>& topics,
                                     std::function<void(const Status&)> done) {
  if (initError_.failed()) {
    done(initError_);
    return;
  }
  // One SUBSCRIBE request per QoS value, since a request carries one QoS.
  std::map<int, std::vector<char*>> byQos;
  for (const auto& [topic, qos] : topics) byQos[qos].push_back(const_cast<char*>(topic.c_str()));
  {
    std::lock_guard lk(ownMu_);
    for (const auto& [topic, qos] : topics) {
      if (std::find(filters_.begin(), filters_.end(), topic) == filters_.end()) filters_.push_back(topic);
    }
  }
  const int options = noLocal_ ? MQTT_SUB_OPT_NO_LOCAL : 0;
  for (auto& [qos, list] : byQos) {
    int mid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    {
      std::lock_guard lib(mosqMu_);
      rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(list.size()), list.data(), qos, options, nullptr);
    }
    wakeIfUnwritten();
    if (rc != MOSQ_ERR_SUCCESS) {
      done(Fail(mosqError(rc)));
      continue;
    }
    awaitAck(mid, [done](const AckOutcome& o) { done(o.error); });
  }
}

Status MosquittoClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  if (initError_.failed()) return initError_;
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) return Fail(mosqError(MOSQ_ERR_PAYLOAD_SIZE));
  {
    std::unique_lock lk(pubMu_);
    auto hasRoom = [&] { return outstanding_.size() + reserved_ < outboundLimit(); };
    // A publisher that found the window full waits until it has drained to
    // the refill mark, so that a burst wakes it once per half window rather
    // than once per PUBACK.
    if (!hasRoom() && !pubRoom_.wait_for(lk, settings_.outboundWait, [this] { return refilled(); }) && !hasRoom()) {
      log::Warn("<MqttAd> Outbound queue still full after ",
                std::chrono::duration_cast<std::chrono::seconds>(settings_.outboundWait).count(),
                " sec, publishing anyway to topic:", topic);
    }
    ++reserved_;
  }
  // Recorded before it is handed over: its echo may be read at once.
  if (!noLocal_) recordOwn(topic, payload);
  int mid = 0;
  int rc = MOSQ_ERR_SUCCESS;
  bool unwritten = false;
  {
    std::lock_guard lib(mosqMu_);
    rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
    unwritten = mosquitto_want_write(mosq_);
  }
  // Written here as a rule. The network thread is woken only for what is
  // left: the rest of a packet the socket did not take (a slow broker), or a
  // failed write, which it then reads as the loss of the connection.
  const bool writeFailed = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
  if (unwritten || writeFailed) wakeNetwork();
  // Without a connection, or when writing it failed, libmosquitto still keeps
  // a QoS 1/2 message and sends it after reconnecting; it must not be
  // published again.
  const bool queued = rc == MOSQ_ERR_SUCCESS || (qos > 0 && (rc == MOSQ_ERR_NO_CONN || writeFailed));
  bool wake = false;
  {
    std::lock_guard lk(pubMu_);
    --reserved_;
    if (queued && earlyPublished_.erase(mid) == 0) outstanding_[mid] = qos;
    wake = refilled();
  }
  if (wake) pubRoom_.notify_all();
  if (rc != MOSQ_ERR_SUCCESS) return Fail(mosqError(rc));
  return Status::Ok();
}

bool MosquittoClient::WaitForPublished(std::chrono::milliseconds bound) {
  std::unique_lock lk(pubMu_);
  return pubRoom_.wait_for(lk, bound, [&] { return outstanding_.empty() && reserved_ == 0; });
}

bool MosquittoClient::Connected() const {
  std::lock_guard lk(stateMu_);
  return connected_;
}

std::size_t MosquittoClient::firstWarnDepth() const {
  return std::max<std::size_t>(1, settings_.inboundWarnDepth);
}

std::size_t MosquittoClient::outboundLimit() const {
  return kInflightWindow + std::max<std::size_t>(1, settings_.outboundQueueDepth);
}

bool MosquittoClient::refilled() const {
  // The mark is never below the in-flight window: above it every
  // publication waiting is behind one in flight, whose PUBACK (or the
  // connection's loss) comes without anything else happening, so the mark is
  // always reached.
  return outstanding_.size() + reserved_ <= std::max(kInflightWindow, outboundLimit() / 2);
}

// libmosquitto callbacks: nothing may escape into the library.

namespace {

// Runs one callback's work. A failure is logged as "<MqttAd> <what> handler
// failed", followed by the exception's text when withReason is set.
template <class Work>
void shielded(const char* what, bool withReason, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    if (withReason) {
      log::Error("<MqttAd> ", what, " handler failed: ", e.what());
    } else {
      log::Error("<MqttAd> ", what, " handler failed");
    }
  } catch (...) {
    log::Error("<MqttAd> ", what, " handler failed");
  }
}

}  // namespace

void MosquittoClient::onConnectCb(struct mosquitto*, void* self, int rc) {
  shielded("connect", true, [&] { static_cast<MosquittoClient*>(self)->handleConnect(rc); });
}

void MosquittoClient::onDisconnectCb(struct mosquitto*, void* self, int rc) {
  shielded("disconnect", true, [&] { static_cast<MosquittoClient*>(self)->handleDisconnect(rc); });
}

void MosquittoClient::onSubscribeCb(struct mosquitto*, void* self, int mid, int count, const int* granted) {
  shielded("subscribe", false, [&] {
    AckOutcome outcome{true, Status::Ok(), false};
    for (int i = 0; i < count; ++i) {
      if (granted[i] == kSubscriptionRefused || granted[i] < 0 || granted[i] > 2) {
        outcome.error = Fail("subscription refused by the broker");
      }
    }
    static_cast<MosquittoClient*>(self)->handleSubscribe(mid, std::move(outcome));
  });
}

void MosquittoClient::onPublishCb(struct mosquitto*, void* self, int mid) {
  shielded("publish", false, [&] { static_cast<MosquittoClient*>(self)->handlePublished(mid); });
}

void MosquittoClient::onMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
  shielded("message", false, [&] { static_cast<MosquittoClient*>(self)->handleMessage(msg); });
}

void MosquittoClient::handleConnect(int rc) {
  const bool v5 = protocol_ == MQTT_PROTOCOL_V5;
  // MQTT 5 refusals are reason codes, with their own texts.
  const char* refusal = rc == 0 ? "" : v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
  {
    std::lock_guard lk(stateMu_);
    if (attempting_ && !attemptOutcome_) {
      attemptOutcome_ = rc == 0 ? Status{} : Fail(std::string("connection refused: ") + refusal);
      if (rc != 0) attemptFailure_ = failureOfConnack(rc);
      if (rc != 0 && v5 && refusesProtocol(rc)) protocolRefused_ = true;
    }
    if (rc == 0) {
      connected_ = true;
      noLocal_ = v5;
    }
  }
  if (rc != 0) {
    log::Debug("<MqttAd> Broker refused the connection: ", refusal);
    return;
  }
  if (v5) {
    // No Local keeps every echo away: nothing recorded will come back.
    std::lock_guard lk(ownMu_);
    own_.clear();
  }
  {
    // Message ids start over with the new connection.
    std::lock_guard lk(ackMu_);
    earlySubacks_.clear();
  }
  {
    // Unsent QoS 0 packets were dropped with the old connection.
    std::lock_guard lk(pubMu_);
    std::erase_if(outstanding_, [](const auto& e) { return e.second == 0; });
  }
  pubRoom_.notify_all();
  if (handlers_.onConnect) handlers_.onConnect();
}

void MosquittoClient::handleDisconnect(int rc) {
  const int err = errno;  // what a failed socket operation left, read first
  bool wasConnected = false;
  bool stopping = false;
  {
    std::lock_guard lk(stateMu_);
    wasConnected = connected_;
    connected_ = false;
    stopping = stopping_;
    if (attempting_ && !attemptOutcome_) {
      attemptOutcome_ = Fail(rc == 0 ? "disconnected" : mosqError(rc, err));
      attemptFailure_ = failureOf(rc, err);
    }
  }
  failPendingSubscriptions();
  {
    std::lock_guard lk(pubMu_);
    std::erase_if(outstanding_, [](const auto& e) { return e.second == 0; });
  }
  pubRoom_.notify_all();
  if (wasConnected && !stopping && handlers_.onConnectionLost) {
    handlers_.onConnectionLost(Error(rc == 0 ? "disconnected" : mosqError(rc, err)));
  }
}

void MosquittoClient::awaitAck(int mid, std::function<void(const AckOutcome&)> done) {
  std::unique_lock lk(ackMu_);
  if (auto it = earlySubacks_.find(mid); it != earlySubacks_.end()) {
    AckOutcome outcome = std::move(it->second);
    earlySubacks_.erase(it);
    lk.unlock();
    done(outcome);
    return;
  }
  pendingSubacks_[mid] = std::move(done);
}

void MosquittoClient::handleSubscribe(int mid, AckOutcome outcome) {
  std::unique_lock lk(ackMu_);
  auto it = pendingSubacks_.find(mid);
  if (it == pendingSubacks_.end()) {
    earlySubacks_[mid] = std::move(outcome);
    return;
  }
  auto done = std::move(it->second);
  pendingSubacks_.erase(it);
  lk.unlock();
  done(outcome);
}

void MosquittoClient::failPendingSubscriptions() {
  std::map<int, std::function<void(const AckOutcome&)>> pending;
  {
    std::lock_guard lk(ackMu_);
    pending.swap(pendingSubacks_);
  }
  const AckOutcome lost{true, Fail("connection lost before the broker answered"), true};
  for (auto& [mid, done] : pending) done(lost);
}

void MosquittoClient::handlePublished(int mid) {
  bool drained = false;
  bool wake = false;
  {
    std::lock_guard lk(pubMu_);
    if (outstanding_.erase(mid) == 0) earlyPublished_.insert(mid);
    drained = outstanding_.empty();
    wake = refilled();
  }
  // Waiters want the refill mark at least (WaitForPublished: nothing left).
  if (wake) pubRoom_.notify_all();
  // While publications are outstanding, our own next packets (publications,
  // acknowledgements of inbound messages) carry the TCP acknowledgement; only
  // the last PUBACK of a run is left waiting, so only it costs a system call.
  if (drained) acknowledgeNow();
}

void MosquittoClient::acknowledgeNow() {
  // A PUBACK from the broker needs no answer, so the kernel would hold its
  // TCP acknowledgement back (delayed ACK, 40 ms); a broker that batches its
  // small writes (Nagle) then holds everything else it has for us, commands
  // included, until that acknowledgement arrives. Quick-ack mode is dropped
  // by the kernel after a while, so it is asked for again each time.
  std::lock_guard lib(mosqMu_);
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void MosquittoClient::recordOwn(const std::string& topic, std::string_view payload) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(ownMu_);
  const bool covered = std::any_of(filters_.begin(), filters_.end(), [&](const std::string& filter) {
    bool match = false;
    return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &match) == MOSQ_ERR_SUCCESS && match;
  });
  if (!covered) return;
  while (!own_.empty() && (!own_.front().pending || now - own_.front().at > kOwnRecordAge)) own_.pop_front();
  if (own_.size() >= kOwnRecordLimit) own_.pop_front();
  own_.push_back({hashOf(topic, payload), now, true});
}

bool MosquittoClient::consumeOwn(std::string_view topic, std::string_view payload) {
  {
    std::lock_guard lk(ownMu_);
    if (own_.empty()) return false;
  }
  const std::uint64_t hash = hashOf(topic, payload);
  std::lock_guard lk(ownMu_);
  // Echoes come back in the order of publication, so the match is nearly
  // always the oldest pending record.
  bool found = false;
  for (auto& e : own_) {
    if (e.pending && e.hash == hash) {
      e.pending = false;
      found = true;
      break;
    }
  }
  while (!own_.empty() && !own_.front().pending) own_.pop_front();
  return found;
}

void MosquittoClient::handleMessage(const struct mosquitto_message* msg) {
  if (!noLocal_) {
    const std::string_view topicView = msg->topic != nullptr ? std::string_view(msg->topic) : std::string_view();
    const std::string_view payloadView =
        msg->payload != nullptr && msg->payloadlen > 0
            ? std::string_view(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen))
            : std::string_view();
    // Our own publication coming back over 3.1.1: nothing here is meant for us.
    if (consumeOwn(topicView, payloadView)) return;
  }
  std::string topic = msg->topic != nullptr ? msg->topic : "";
  std::string payload;
  if (msg->payload != nullptr && msg->payloadlen > 0) {
    payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
  }
  const std::size_t depth = inbound_.PutCounted({std::move(topic), std::move(payload)});
  if (depth == 0) return;  // stopping
  // The first message after the queue ran empty: a later pile-up is
  // reported from the first depth again.
  if (depth == 1) inWarnAt_ = firstWarnDepth();
  if (depth < inWarnAt_) return;
  inWarnAt_ = inWarnAt_ * 10;
  log::Warn("<MqttAd> Inbound messages waiting for a slow receiver: ", depth);
}

void MosquittoClient::deliveryLoop() {
  while (auto next = inbound_.Take()) {
    auto& item = *next;
    if (!handlers_.onMessage) continue;
    try {
      handlers_.onMessage(item.first, item.second);
    } catch (...) {
      // The handler reports its own failures; nothing may end this thread.
    }
  }
}

}  // namespace tavrel::jolk
