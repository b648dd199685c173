// The adapter's own commands, addressed on the bus to the service "conbee":
// gateway login and configuration, manifest, log level, disconnect, network
// opening, device deletion, device list and inclusion report, and the way
// answers go back to the requester.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "conbee/client.h"
#include "jolklib/message.h"
#include "jolklib/mqtt_transport.h"
#include "model/app_states.h"
#include "model/configs.h"
#include "model/lifecycle.h"
#include "utils/error.h"
#include "zigbee/net_service.h"
#include "zigbee/picture_store.h"

namespace tavrel {
class JsonWriter;
}  // namespace tavrel

namespace tavrel::zigbee {

// The value of "cmd.config.extended_set"; a missing member reads as empty.
struct ConfigSetRequest {
  std::string Username;   // "username"; empty means the client's default name
  std::string Password;   // "password"; required
  std::string ConbeeUrl;  // "conbee_url": host or host:port; required
};

// Members for JolkMessage::GetObjectValue.
std::vector<jolk::ObjectField> ObjectFields(ConfigSetRequest& r);

// The value of "evt.app.config_report".
struct ConfigReport {
  std::string OpStatus;       // "op_status": "ok" or "error"
  model::AppStates AppState;  // "app_state": the states after the command
};

void WriteJson(JsonWriter& w, const ConfigReport& r);

// Ends the process; "cmd.app.disconnect" calls it with status 1.
using ExitFn = std::function<void(int status)>;

// The production exit: flushes the C streams the logger may write through,
// then ends the process at once with the status, without running static
// destructors under the feet of the other tasks.
void ExitProcess(int status);

// Waits, production values by default; tests shorten them.
struct AdapterCommandsOptions {
  // How long "cmd.app.disconnect" waits for its exclusion reports to reach
  // the broker before the process ends.
  std::chrono::milliseconds disconnectFlushBound{3000};
};

// Publishes answer to the request's reply topic; when the request names none,
// or that publication fails, to the adapter's event topic instead. The
// second publication's result is not acted on. The answer must have been
// made with the request, so that its "corid" is the request's "uid".
void AnswerRequest(jolk::MqttTransport& mqt, const jolk::JolkMessage& request, const jolk::JolkMessage& answer);

// The handlers of the "conbee" service. Called only from the command
// router's task, one message at a time, so the handlers never overlap and
// need no lock of their own; the shared parts lock themselves, except
// Configs, which only this task writes after start-up.
class AdapterCommands {
 public:
  // Every reference must outlive the object.
  AdapterCommands(jolk::MqttTransport& mqt, conbee::Client& conbeeClient, NetworkService& netService,
                  model::Lifecycle& appLifecycle, model::Configs& configs, ExitFn exitFn = ExitProcess,
                  AdapterCommandsOptions options = {}, PictureStore* pictureStore = nullptr);

  // Carries out one message whose payload service is "conbee". A message
  // type that is no adapter command is ignored without a log line.
  void Handle(const jolk::JolkMessage& msg);

 private:
  void login(const jolk::JolkMessage& msg);
  void extendedSet(const jolk::JolkMessage& msg);
  void getManifest(const jolk::JolkMessage& msg);
  void setLogLevel(const jolk::JolkMessage& msg);
  void disconnect(const jolk::JolkMessage& msg);
  void inclusion(const jolk::JolkMessage& msg);
  void deleteThing(const jolk::JolkMessage& msg);
  void getAllNodes(const jolk::JolkMessage& msg);
  void getInclusionReport(const jolk::JolkMessage& msg);

  jolk::MqttTransport& mqt;
  conbee::Client& conbeeClient;
  NetworkService& netService;
  model::Lifecycle& appLifecycle;
  model::Configs& configs;
  const ExitFn exitFn;
  const AdapterCommandsOptions options;
  // The kept picture of the house: a new gateway, or none, starts a new file.
  PictureStore* const pictureStore;
};

}  // namespace tavrel::zigbee
