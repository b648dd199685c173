// The status line: which state wins, and what each reads.
#include "systemd/status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tavrel::model::AppStates;
using tavrel::systemd::ConnectionsNow;
using tavrel::systemd::StatusLine;

// Auth follows config, matching RUNNING's implied AUTHENTICATED; the last error code keeps its
// default.
AppStates states(const std::string& app, const std::string& connection, const std::string& config,
                 const std::string& lastError = "") {
  AppStates s;
  s.App = app;
  s.Connection = connection;
  s.Config = config;
  s.Auth = config == "CONFIGURED" ? "AUTHENTICATED" : "NOT_AUTHENTICATED";
  s.LastErrorText = lastError;
  return s;
}

// Rules in order: the now-value's first field false gives "broker unreachable" with the second
// field, plus the third in parentheses when non-empty; then nothing stored waits; stored but not
// running, stream down or connection down reads "gateway unreachable" with the last error text or
// "no event stream"; otherwise IN_PROGRESS reads configuring and STARTING reads starting.
TEST(StatusLineTest, FirstRuleThatAppliesWins) {
  const std::string refused = "dial tcp 127.0.0.1:9: connect: connection refused";
  struct Case {
    const char* name;
    AppStates states;
    ConnectionsNow now;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"broker down outranks a running gateway",
       states("RUNNING", "CONNECTED", "CONFIGURED"),
       {false, "127.0.0.1:1883", "", true},
       "broker unreachable: 127.0.0.1:1883"},
      {"broker down while unconfigured",
       states("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED"),
       {false, "[::1]:1883", "refused", false},
       "broker unreachable: [::1]:1883 (refused)"},
      {"nothing stored",
       states("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED"),
       {true, "h:1", "", false},
       "waiting for configuration"},
      {"stored but the gateway failed, with its error",
       states("NOT_CONFIGURED", "DISCONNECTED", "CONFIGURED", refused),
       {true, "h:1", "", false},
       "gateway unreachable: " + refused},
      {"stored but the gateway failed, no error text",
       states("NOT_CONFIGURED", "DISCONNECTED", "CONFIGURED"),
       {true, "h:1", "", false},
       "gateway unreachable: no event stream"},
      {"running with its stream",
       states("RUNNING", "CONNECTED", "CONFIGURED"),
       {true, "h:1", "", true},
       "running: gateway connected"},
      {"running, stream dropped",
       states("RUNNING", "CONNECTED", "CONFIGURED"),
       {true, "h:1", "", false},
       "gateway unreachable: no event stream"},
      {"running, connection state down",
       states("RUNNING", "DISCONNECTED", "CONFIGURED", refused),
       {true, "h:1", "", true},
       "gateway unreachable: " + refused},
      {"configuration in progress",
       states("IN_PROGRESS", "DISCONNECTED", "NOT_CONFIGURED"),
       {true, "h:1", "", false},
       "configuring"},
      {"before the first state",
       states("STARTING", "DISCONNECTED", "NOT_CONFIGURED"),
       {true, "h:1", "", false},
       "starting"},
  };
  // SCOPED_TRACE names the failing case in the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLine(c.states, c.now), c.expected);
  }
}

}  // namespace
