// Application states and the system event bus.
#include "model/lifecycle.h"

#include "utils/log.h"

namespace tavrel::model {

std::string_view Name(states::App state) {
  switch (state) {
    case states::App::Starting:
      return "STARTING";
    case states::App::NotConfigured:
      return "NOT_CONFIGURED";
    case states::App::Configured:
      return "CONFIGURED";
    case states::App::Running:
      return "RUNNING";
    case states::App::InProgress:
      return "IN_PROGRESS";
  }
  // A value outside the enum gets an empty name.
  return "";
}

std::string_view Name(states::Connection state) {
  switch (state) {
    case states::Connection::NotAvailable:
      return "NA";
    case states::Connection::Disconnected:
      return "DISCONNECTED";
    case states::Connection::Connected:
      return "CONNECTED";
  }
  return "";
}

std::string_view Name(states::Auth state) {
  switch (state) {
    case states::Auth::NotAvailable:
      return "NA";
    case states::Auth::NotAuthenticated:
      return "NOT_AUTHENTICATED";
    case states::Auth::Authenticated:
      return "AUTHENTICATED";
  }
  return "";
}

std::string_view Name(states::Config state) {
  switch (state) {
    case states::Config::NotConfigured:
      return "NOT_CONFIGURED";
    case states::Config::Configured:
      return "CONFIGURED";
  }
  return "";
}

Lifecycle::Lifecycle() = default;

std::unique_ptr<Lifecycle> NewAppLifecycle() {
  return std::make_unique<Lifecycle>();
}

State Lifecycle::AppState() const {
  std::lock_guard lk(busMux);
  return appState;
}

states::Connection Lifecycle::ConnectionState() const {
  std::lock_guard lk(busMux);
  return connectionState;
}

states::Auth Lifecycle::AuthState() const {
  std::lock_guard lk(busMux);
  return authState;
}

states::Config Lifecycle::ConfigState() const {
  std::lock_guard lk(busMux);
  return configState;
}

void Lifecycle::SetConnectionState(states::Connection state) {
  std::lock_guard lk(busMux);
  connectionState = state;
}

void Lifecycle::SetAuthState(states::Auth state) {
  std::lock_guard lk(busMux);
  authState = state;
}

void Lifecycle::SetConfigState(states::Config state) {
  std::lock_guard lk(busMux);
  configState = state;
}

// Broadcasts even when the state is unchanged. Leaving Running does not reset the config and auth
// states that Running forces.
void Lifecycle::SetAppState(State state, const EventParams& params) {
  std::lock_guard lk(busMux);
  appState = state;
  if (state == states::App::Running) {
    configState = states::Config::Configured;
    authState = states::Auth::Authenticated;
  }
  log::Info("<sysEvt> New system state = ", Name(state));
  for (const auto& [name, channel] : systemEventBus) {
    // Offers are made under busMux and never wait; a full queue loses this event, and only a log
    // line records it.
    if (!channel->TryPut(SystemEvent{"STATE", "", state, "sys", params})) {
      log::Warn("<sysEvt> State listener ", name, " is busy , event dropped");
    }
  }
}

void Lifecycle::SetFault(FaultSource source, std::optional<Fault> fault) {
  std::lock_guard lk(busMux);
  (source == FaultSource::Gateway ? gatewayFault : brokerFault) = std::move(fault);
}

AppStates Lifecycle::GetAllStates() const {
  std::lock_guard lk(busMux);
  // The gateway's fault takes precedence: while both are set, the broker's is hidden until the
  // gateway's is cleared.
  const std::optional<Fault>& fault = gatewayFault ? gatewayFault : brokerFault;
  return AppStates{std::string(Name(appState)),         std::string(Name(connectionState)),
                   std::string(Name(configState)),      std::string(Name(authState)),
                   fault ? fault->Text : std::string(), fault ? fault->Code : std::string()};
}

std::shared_ptr<SystemEventChannel> Lifecycle::Subscribe(const std::string& name, size_t capacity) {
  // The queue is made outside the lock. Replacing a name leaves the previous holder with a queue
  // that receives nothing more.
  auto channel = std::make_shared<SystemEventChannel>(capacity);
  std::lock_guard lk(busMux);
  systemEventBus[name] = channel;
  return channel;
}

void Lifecycle::Unsubscribe(const std::string& name) {
  std::lock_guard lk(busMux);
  systemEventBus.erase(name);
}

void Lifecycle::Publish(SystemEvent event, const std::string& /*source*/, const EventParams& params) {
  {
    std::lock_guard lk(busMux);
    // Overwrites Type, State and Params of the caller's event; Name and Info are kept.
    event.Type = "EVENT";
    event.State = appState;
    event.Params = params;
    for (const auto& [name, channel] : systemEventBus) {
      if (!channel->TryPut(event)) {
        log::Warn("<sysEvt> Event listener ", name, " is busy , event dropped");
      }
    }
  }
  // Called after busMux is released, because processEvent calls SetAppState, which locks the same
  // non-recursive mutex. Subscribers therefore see the EVENT before the STATE broadcasts it
  // causes.
  processEvent(event);
}

void Lifecycle::PublishEvent(const std::string& name, const std::string& source, const EventParams& params) {
  SystemEvent event;
  event.Name = name;
  Publish(std::move(event), source, params);
}

void Lifecycle::processEvent(const SystemEvent& event) {
  if (event.Name == "CONFIGURED") {
    // Two broadcasts follow, Configured then Running; a waiter on Running returns on the second.
    SetAppState(states::App::Configured);
    SetAppState(states::App::Running);
  } else if (event.Name == "CONF_ERROR") {
    SetAppState(states::App::NotConfigured);
  } else if (event.Name == "CONFIGURING") {
    SetAppState(states::App::InProgress);
  }
}

void Lifecycle::WaitForState(const std::string& name, State state) {
  std::shared_ptr<SystemEventChannel> channel;
  {
    // Compare and register in one step, so a change to state made right
    // after the comparison still reaches the queue.
    std::lock_guard lk(busMux);
    log::Info("<sysEvt> Waiting for state = ", Name(state), " , current state = ", Name(appState));
    if (appState == state) return;
    channel = std::make_shared<SystemEventChannel>(5);
    systemEventBus[name] = channel;
  }
  while (true) {
    // Never closed, so Take always returns an event.
    const auto e = channel->Take();
    // EVENT entries and STATE entries for other states are discarded.
    if (e && e->Type == "STATE" && e->State == state) break;
  }
  // Leave a queue that another subscriber registered under the same name
  // meanwhile in place.
  std::lock_guard lk(busMux);
  auto it = systemEventBus.find(name);
  // Erased only if the registry still holds this same queue.
  if (it != systemEventBus.end() && it->second == channel) systemEventBus.erase(it);
}

}  // namespace tavrel::model
