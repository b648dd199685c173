// The application's four states and the in-process system event bus on
// which subscribers learn of application state changes and named events.
//
// One Lifecycle per process, made by the service wiring and shared by
// reference with the command router. busMux guards the states and the
// subscriber registry; it is held while logging and offering events (offers
// never wait) and never while a subscriber waits.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/app_states.h"
#include "utils/bounded_queue.h"

namespace tavrel::model {

// The four states. Their names (Name below) are what the log, the systemd
// status and the bus show; inside the process only the values are compared.
namespace states {
enum class App { Starting, NotConfigured, Configured, Running, InProgress };
enum class Connection { NotAvailable, Disconnected, Connected };
enum class Auth { NotAvailable, NotAuthenticated, Authenticated };
enum class Config { NotConfigured, Configured };
}  // namespace states

// "STARTING", "NOT_CONFIGURED", "CONFIGURED", "RUNNING", "IN_PROGRESS".
std::string_view Name(states::App state);
// "NA", "DISCONNECTED", "CONNECTED".
std::string_view Name(states::Connection state);
// "NA", "NOT_AUTHENTICATED", "AUTHENTICATED".
std::string_view Name(states::Auth state);
// "NOT_CONFIGURED", "CONFIGURED".
std::string_view Name(states::Config state);

using State = states::App;
using EventParams = std::map<std::string, std::string>;

struct SystemEvent {
  std::string Type;  // "STATE" or "EVENT"
  std::string Name;  // the event's name for "EVENT"; empty for "STATE"
  // "STATE": the new application state; "EVENT": the state when published.
  model::State State{};
  std::string Info;  // "sys" for "STATE"
  EventParams Params;
};

// A subscriber's queue of events: the lifecycle offers with TryPut, which
// never waits and drops the event when the queue is full (at capacity 0
// unless a taker is waiting for it); a taker waits. Held by shared_ptr since
// a subscriber keeps reading it after Unsubscribe. Never closed.
using SystemEventChannel = utils::BoundedQueue<SystemEvent>;

// A condition that keeps the adapter from working, as the hub is shown it:
// a short stable code and plain words (never a secret).
struct Fault {
  std::string Code;
  std::string Text;
};

// Where a fault comes from; each source holds at most one at a time.
enum class FaultSource { Gateway, Broker };

class Lifecycle {
 public:
  // Empty registry; states "STARTING", connection "NA", auth "NA", config
  // "NOT_CONFIGURED".
  Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  State AppState() const;
  states::Connection ConnectionState() const;
  states::Auth AuthState() const;
  states::Config ConfigState() const;
  // Plain stores: no event, no log line.
  void SetConnectionState(states::Connection state);
  void SetAuthState(states::Auth state);
  void SetConfigState(states::Config state);

  // Sets and broadcasts the application state, also when it is unchanged.
  // "RUNNING" also sets config "CONFIGURED" and auth "AUTHENTICATED".
  void SetAppState(State state, const EventParams& params = {});
  // Replaces the source's fault; empty clears it.
  void SetFault(FaultSource source, std::optional<Fault> fault);
  // The four states, and the current fault as last error text and code:
  // the gateway's before the broker's, both empty when there is none.
  AppStates GetAllStates() const;

  // Registers a new queue under name, replacing one already there.
  std::shared_ptr<SystemEventChannel> Subscribe(const std::string& name, size_t capacity);
  // Removes the registration; the queue itself is left as it is.
  void Unsubscribe(const std::string& name);

  // Broadcasts event as an "EVENT" carrying the current application state,
  // then acts on its name: "CONFIGURED" makes the state "CONFIGURED" then
  // "RUNNING", "CONF_ERROR" "NOT_CONFIGURED", "CONFIGURING" "IN_PROGRESS".
  // The source label is not used.
  void Publish(SystemEvent event, const std::string& source, const EventParams& params = {});
  void PublishEvent(const std::string& name, const std::string& source, const EventParams& params = {});

  // Blocks until the application state is state, subscribed under name
  // while it waits. No time-out.
  void WaitForState(const std::string& name, State state);

 private:
  void processEvent(const SystemEvent& event);

  mutable std::mutex busMux;
  std::map<std::string, std::shared_ptr<SystemEventChannel>> systemEventBus;
  State appState = states::App::Starting;
  states::Connection connectionState = states::Connection::NotAvailable;
  states::Auth authState = states::Auth::NotAvailable;
  states::Config configState = states::Config::NotConfigured;
  std::optional<Fault> gatewayFault;
  std::optional<Fault> brokerFault;
};

std::unique_ptr<Lifecycle> NewAppLifecycle();

}  // namespace tavrel::model
