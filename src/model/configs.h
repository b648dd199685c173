// The configuration record and its file, data/config.json under the work
// directory, created from defaults/config.json on first start.
//
// No lock: the main task creates and loads it at start-up; afterwards only
// the command router's task writes it, and the supervision loop reads the
// gateway fields only after the lifecycle state change that follows such a
// write.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace tavrel {
class JsonWriter;
}  // namespace tavrel

namespace tavrel::model {

class Configs {
  // Full path of the configuration file; never written to it.
  std::string path;

 public:
  Configs() = default;
  // Sets WorkDir and the file path only; touches no file.
  explicit Configs(const std::string& workDir);

  // Field order is the key order of the file.
  std::string InstanceAddress;     // "instance_address"
  std::string MqttServerURI;       // "mqtt_server_uri"
  std::string MqttUsername;        // "mqtt_server_username"
  std::string MqttPassword;        // "mqtt_server_password"
  std::string MqttClientIdPrefix;  // "mqtt_client_id_prefix"
  // Over TLS (an "mqtts://" or "ssl://" broker): the authorities the broker's
  // certificate must chain to, empty for the system's; the adapter's own
  // certificate and key, both empty for none.
  std::string MqttServerCaFile;    // "mqtt_server_ca_file"
  std::string MqttClientCertFile;  // "mqtt_client_cert_file"
  std::string MqttClientKeyFile;   // "mqtt_client_key_file"
  std::string ConbeeUrl;           // "conbee_url": host or host:port
  std::string ConbeeApiKey;        // "conbee_api_key"
  std::string LogFile;             // "log_file": empty means standard error
  std::string LogLevel;            // "log_level"
  std::string LogFormat;           // "log_format"
  std::string WorkDir;             // not stored
  std::string ConfiguredAt;        // "configured_at"
  std::string ConfiguredBy;        // "configured_by"

  // Reads and decodes the file. When it cannot be read the defaults are set
  // and saved in its place, and the save's error is returned.
  [[nodiscard]] Status LoadFromFile();
  // Sets the six fields that have defaults; leaves the others.
  void InitDefault();
  // Stamps ConfiguredBy "auto" and ConfiguredAt (local RFC 3339), then
  // replaces the file with mode 0600. On failure the record keeps the stamp.
  [[nodiscard]] Status SaveToFile();
  // True when both the gateway address and the API key are stored.
  bool IsConfigured() const;
  // The work directory's "defaults" directory.
  std::string GetDefaultDir() const;

  const std::string& Path() const { return path; }
};

// A record for workDir. When its file does not exist, copies it from the
// defaults directory and makes it 0600. The error is the failed copy's; the
// caller stops the process on it.
[[nodiscard]] std::pair<Configs, Status> NewConfigs(const std::string& workDir);

// Decodes a configuration file's text into cfg: keys matched without regard
// to case, unknown keys ignored, null leaves a field. A value of the wrong
// type is an error, but every other field is still filled; malformed JSON is
// an error and leaves cfg unchanged.
Status DecodeConfigs(std::string_view json, Configs& cfg);

// The file's JSON object: compact, keys in field order.
void WriteJson(JsonWriter& w, const Configs& cfg);

}  // namespace tavrel::model
