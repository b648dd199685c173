// ws_mqtt_relay: the reference the load tool measures tavrel against. It
// reads the gateway's WebSocket stream (Boost.Beast) and forwards every frame
// unchanged as one QoS 1 publication (libmosquitto) on one topic, parsing
// nothing. Two threads: the main thread reads frames and hands them to
// mosquitto_publish; libmosquitto's network thread writes them and takes the
// acknowledgements. Prints "RELAY READY" once both sides are connected; ends
// when the stream closes or on SIGTERM (default action).
//
// With "echo" it also subscribes to its own topic at QoS 1 and discards what
// comes back, as tavrel did with its device topics before it subscribed
// with No Local: that shows what the echo costs a relay. Like tavrel, it then
// turns Nagle's algorithm off, or the acknowledgements of the echoes would
// wait on delayed TCP ACKs.
//
// With "bounded" it reads the next frame only while fewer than 120
// publications wait for their acknowledgement, as tavrel does (libmosquitto's
// window of 20 and tavrel's outbound queue of 100): a burst then waits in the
// gateway's socket instead of in the relay's memory, so that the two
// processes' memory compares like for like.
//
//   ws_mqtt_relay <ws port> <broker port> <topic> [echo | bounded]
#include <mosquitto.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;

std::atomic<bool> connected{false};
std::atomic<bool> subscribed{false};
const char* echoTopic = nullptr;

constexpr int kUnacknowledgedBound = 120;
std::mutex unacknowledgedMutex;
std::condition_variable roomForPublication;
int unacknowledged = 0;

void OnPublish(mosquitto*, void*, int) {
  std::lock_guard lock(unacknowledgedMutex);
  if (unacknowledged-- == kUnacknowledgedBound) roomForPublication.notify_one();
}

void OnConnect(mosquitto* mosq, void*, int rc) {
  if (rc != 0) return;
  if (echoTopic != nullptr) mosquitto_subscribe(mosq, nullptr, echoTopic, 1);
  connected = true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 5 ? argv[4] : "";
  const bool echo = mode == "echo";
  const bool bounded = mode == "bounded";
  if (argc != 4 && !echo && !bounded) {
    std::fprintf(stderr, "usage: ws_mqtt_relay <ws port> <broker port> <topic> [echo | bounded]\n");
    return 2;
  }
  const std::string wsPort = argv[1];
  const int brokerPort = std::stoi(argv[2]);
  const std::string topic = argv[3];
  if (echo) echoTopic = topic.c_str();

  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new("ws_mqtt_relay", true, nullptr);
  if (mosq == nullptr) return 1;
  mosquitto_connect_callback_set(mosq, &OnConnect);
  if (echo) mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (bounded) mosquitto_publish_callback_set(mosq, &OnPublish);
  mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void*, int, int, const int*) { subscribed = true; });
  if (mosquitto_connect(mosq, "127.0.0.1", brokerPort, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "ws_mqtt_relay: cannot reach the broker\n");
    return 1;
  }
  auto ready = [&] { return connected && (!echo || subscribed); };
  for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ready()) return 1;

  try {
    net::io_context ioc;
    net::ip::tcp::resolver resolver(ioc);
    beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
    net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", wsPort));
    ws.handshake("127.0.0.1:" + wsPort, "/");
    std::printf("RELAY READY\n");
    std::fflush(stdout);
    beast::flat_buffer buffer;
    for (;;) {
      if (bounded) {
        std::unique_lock lock(unacknowledgedMutex);
        roomForPublication.wait(lock, [] { return unacknowledged < kUnacknowledgedBound; });
        ++unacknowledged;
      }
      ws.read(buffer);
      const auto data = buffer.cdata();
      mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(data.size()), data.data(), 1, false);
      buffer.consume(buffer.size());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws_mqtt_relay: %s\n", e.what());
  }
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return 0;
}
