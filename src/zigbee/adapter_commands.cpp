// The handlers of the adapter's "conbee" service and the answering of
// requests.
#include "zigbee/adapter_commands.h"

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "jolklib/edgeapp/manifest.h"
#include "utils/json_writer.h"
#include "utils/log.h"
#include "zigbee/addressing.h"

namespace tavrel::zigbee {

namespace {

constexpr const char* kManifestFile = "app-manifest.json";

// A failed save is logged; the record keeps the new values and the command
// goes on, so the hub still gets its answer.
void saveConfigs(model::Configs& configs) {
  if (Status err = configs.SaveToFile(); err.failed()) log::Error("Can't save configuration : ", err.error().text);
}

}  // namespace

std::vector<jolk::ObjectField> ObjectFields(ConfigSetRequest& r) {
  return {{"username", &r.Username}, {"password", &r.Password}, {"conbee_url", &r.ConbeeUrl}};
}

void WriteJson(JsonWriter& w, const ConfigReport& r) {
  w.BeginObject();
  w.Member("op_status", r.OpStatus);
  w.Key("app_state");
  WriteJson(w, r.AppState);
  w.EndObject();
}

void ExitProcess(int status) {
  // The logger writes whole lines straight to its file or to stderr; only
  // the C streams may still hold bytes.
  std::fflush(nullptr);
  std::_Exit(status);
}

void AnswerRequest(jolk::MqttTransport& mqt, const AdapterIdentity& identity, const jolk::JolkMessage& request,
                   const jolk::JolkMessage& answer) {
  // Without a response topic, or when the answer cannot go there, the hub
  // still finds it on the adapter's event topic.
  if (!request.ResponseToTopic.empty() && mqt.RespondToRequest(request, answer).ok()) return;
  (void)mqt.Publish(AdapterEventAddress(identity), answer);  // logged by the transport
}

AdapterCommands::AdapterCommands(jolk::MqttTransport& mqt, conbee::Client& conbeeClient, NetworkService& netService,
                                 model::Lifecycle& appLifecycle, model::Configs& configs, ExitFn exitFn,
                                 AdapterCommandsOptions options, PictureStore* pictureStore)
    : mqt(mqt),
      conbeeClient(conbeeClient),
      netService(netService),
      appLifecycle(appLifecycle),
      configs(configs),
      exitFn(std::move(exitFn)),
      options(options),
      pictureStore(pictureStore) {}

void AdapterCommands::Handle(const jolk::JolkMessage& msg) {
  using Handler = void (AdapterCommands::*)(const jolk::JolkMessage&);
  static const std::map<std::string, Handler, std::less<>> kHandlers = {
      {"cmd.auth.login", &AdapterCommands::login},
      {"cmd.config.extended_set", &AdapterCommands::extendedSet},
      {"cmd.app.get_manifest", &AdapterCommands::getManifest},
      {"cmd.log.set_level", &AdapterCommands::setLogLevel},
      {"cmd.app.disconnect", &AdapterCommands::disconnect},
      {"cmd.thing.inclusion", &AdapterCommands::inclusion},
      {"cmd.thing.delete", &AdapterCommands::deleteThing},
      {"cmd.network.get_all_nodes", &AdapterCommands::getAllNodes},
      {"cmd.thing.get_inclusion_report", &AdapterCommands::getInclusionReport},
  };
  const auto it = kHandlers.find(msg.Type);
  if (it != kHandlers.end()) (this->*(it->second))(msg);
}

void AdapterCommands::login(const jolk::JolkMessage& msg) {
  auto [value, err] = msg.GetStrMapValue();
  if (err.failed()) {
    log::Error("Incorrect login message ");
    return;
  }
  const std::string& username = value["username"];
  const std::string& password = value["password"];

  // "ok" only when the gateway gave a key; the login goes to the gateway
  // address the client already holds.
  std::string status = "error";
  if (username.empty()) {
    log::Error("Login error :", "empty user name");
  } else if (Status loginErr = conbeeClient.Login(username, password); loginErr.failed()) {
    log::Error("Login error :", loginErr.error().text);
  } else {
    // The key is stored before the event: the supervision loop, woken by
    // "RUNNING", starts the gateway side with the configuration's key.
    configs.ConbeeApiKey = conbeeClient.ApiKey();
    appLifecycle.PublishEvent("CONFIGURED", netService.Identity().EventSource);
    status = "ok";
  }
  saveConfigs(configs);
  AnswerRequest(mqt, netService.Identity(), msg,
                jolk::NewMessage("evt.system.login_report", netService.Identity().ResourceName, "string", status,
                                 std::nullopt, std::nullopt, &msg));
}

void AdapterCommands::extendedSet(const jolk::JolkMessage& msg) {
  ConfigSetRequest request;
  if (msg.GetObjectValue(request).failed()) {
    log::Error("Can't parse configuration object");
    return;
  }

  // An address that is no host[:port] never enters the configuration, so
  // that neither a later save nor the supervision loop can pick it up.
  Status badUrl;
  if (!request.ConbeeUrl.empty()) badUrl = conbee::ValidateHost(request.ConbeeUrl);
  const std::string previousUrl = configs.ConbeeUrl;
  if (badUrl.ok()) configs.ConbeeUrl = request.ConbeeUrl;

  std::string status = "error";
  if (request.ConbeeUrl.empty() || request.Password.empty()) {
    log::Error("cmd.config.extended_set - either host or password are empty.Operation skipped");
  } else if (badUrl.failed()) {
    log::Error("cmd.config.extended_set - incorrect conbee_url.Operation skipped :", badUrl.error().text);
  } else {
    // Another gateway's house is not this one's: its picture starts anew.
    if (pictureStore != nullptr && configs.ConbeeUrl != previousUrl) pictureStore->StartNewFile(configs.ConbeeUrl);
    conbeeClient.SetApiKeyAndHost("", configs.ConbeeUrl);
    if (Status loginErr = conbeeClient.Login(request.Username, request.Password); loginErr.failed()) {
      // The client keeps the new host and no key; the configuration keeps
      // its previous key.
      log::Error("Login error :", loginErr.error().text);
    } else {
      configs.ConbeeApiKey = conbeeClient.ApiKey();
      appLifecycle.SetAppState(model::states::App::Running);
      appLifecycle.SetConfigState(model::states::Config::Configured);
      appLifecycle.SetAuthState(model::states::Auth::Authenticated);
      status = "ok";
    }
    saveConfigs(configs);
  }

  const ConfigReport report{status, appLifecycle.GetAllStates()};
  AnswerRequest(mqt, netService.Identity(), msg,
                jolk::NewMessage("evt.app.config_report", netService.Identity().ResourceName, "object",
                                 jolk::ObjectValue::Of(report), std::nullopt, std::nullopt, &msg));
  if (status == "ok") (void)netService.SendAllInclusionReports();  // logged there
}

void AdapterCommands::getManifest(const jolk::JolkMessage& msg) {
  auto [value, err] = msg.GetStringValue();
  if (err.failed()) {
    log::Error("Incorrect request format ");
    return;
  }
  jolk::Manifest manifest = jolk::NewManifest();
  if (Status loadErr = manifest.LoadFromFile(configs.GetDefaultDir() + "/" + kManifestFile); loadErr.failed()) {
    log::Error("Failed to load manifest file .Error :", loadErr.error().text);
    return;
  }
  if (value == "manifest_state") {
    manifest.AppState = appLifecycle.GetAllStates();
    // The configuration as its file holds it, without the secrets.
    model::Configs shown = configs;
    shown.MqttPassword.clear();
    shown.ConbeeApiKey.clear();
    JsonWriter w;
    model::WriteJson(w, shown);
    // The writer's own output always reads back.
    manifest.ConfigState = jolk::FreeFormFromJson(w.Output()).first;
  }
  AnswerRequest(mqt, netService.Identity(), msg,
                jolk::NewMessage("evt.app.manifest_report", netService.Identity().ResourceName, "object",
                                 jolk::ObjectValue::Of(manifest), std::nullopt, std::nullopt, &msg));
}

void AdapterCommands::setLogLevel(const jolk::JolkMessage& msg) {
  auto [value, err] = msg.GetStringValue();
  if (err.failed()) return;
  const std::optional<log::Level> level = log::ParseLevel(value);
  if (!level) return;
  log::SetLevel(*level);
  configs.LogLevel = value;
  saveConfigs(configs);
  log::Info("Log level updated to = ", log::LevelName(*level));
}

void AdapterCommands::disconnect(const jolk::JolkMessage&) {
  configs.ConbeeUrl.clear();
  configs.ConbeeApiKey.clear();
  saveConfigs(configs);
  // The next configuration starts from an empty picture, as at a first start.
  if (pictureStore != nullptr) pictureStore->StartNewFile("");
  // The client still holds the old address and key, so it can list the
  // devices once more.
  (void)netService.SendAllExclusionReports();  // logged there; the exit goes on
  // The reports are only queued in the client; give them to the broker
  // before the process goes.
  mqt.WaitForPublished(options.disconnectFlushBound);
  exitFn(1);
}

void AdapterCommands::inclusion(const jolk::JolkMessage& msg) {
  // Anything but true (a value of another kind reads as false) closes.
  (void)netService.OpenNetwork(msg.GetBoolValue().first);  // logged there
}

void AdapterCommands::deleteThing(const jolk::JolkMessage& msg) {
  auto [value, err] = msg.GetStrMapValue();
  if (err.failed()) {
    log::Error("Wrong msg format");
    return;
  }
  const auto it = value.find("address");
  if (it == value.end()) {
    log::Error("Incorrect address");
    return;
  }
  // Only a device address with a decimal gateway id reaches the gateway;
  // GatewayResourceOf logs any other.
  if (!GatewayResourceOf(it->second)) return;
  (void)netService.DeleteThing(it->second);  // logged there
}

void AdapterCommands::getAllNodes(const jolk::JolkMessage&) {
  (void)netService.SendListOfDevices();  // logged there
}

void AdapterCommands::getInclusionReport(const jolk::JolkMessage& msg) {
  // A value of another kind reads as empty, which names no device.
  const std::string value = msg.GetStringValue().first;
  const std::optional<GatewayResource> resource = GatewayResourceOf(value);
  if (!resource) return;
  (void)netService.SendInclusionReport(resource->ResourceType, resource->Id);  // logged there
}

}  // namespace tavrel::zigbee
