// The configuration store on a real work directory: creation from the
// defaults, decoding rules, the saved file's bytes and mode.
#include "model/configs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "process.h"
#include "utils/json_writer.h"
#include "utils/log_capture.h"

namespace tavrel::model {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;

// Returns only the permission bits. On a stat failure it returns 07777, which no expected mode
// equals.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

// True when text matches shape, where 'd' stands for any digit.
bool hasShape(const std::string& text, const std::string& shape) {
  // A simpler shape check than the encoder tests' one: only 'd' is special, and every other
  // character must match itself.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Sets TZ for the scope of a test.
class ScopedTimeZone {
 public:
  // Saves the old TZ so the destructor can restore it; tzset makes the C library read TZ again.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // Restores or unsets TZ, so later tests see the environment they started with.
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class ConfigsTest : public ::testing::Test {
 protected:
  fs::path work() const { return dir_.Path(); }
  fs::path live() const { return dir_.LiveConfig(); }
  // Writes the file, then sets its mode; the 0644 default lets tests see that saving narrows it.
  void writeFile(const fs::path& p, const std::string& text, mode_t mode = 0644) const {
    tavrel::testing::WriteFile(p, text);
    ::chmod(p.c_str(), mode);
  }
  // A record whose file already exists with text.
  Configs withFile(const std::string& text) const {
    // NewConfigs only finds or creates the file; fields stay unread until LoadFromFile.
    writeFile(live(), text);
    auto [cfg, err] = NewConfigs(work().string());
    EXPECT_TRUE(err.ok());
    return cfg;
  }

  tavrel::testing::WorkDir dir_;
};

// On the first start the defaults file is copied byte for byte to the live path with mode 0600,
// and the missing-file message is logged. No field is decoded yet.
TEST_F(ConfigsTest, FirstStartCopiesTheDefaultsOwnerOnly) {
  const std::string defaults = R"({"instance_address":"9","log_file":""})";
  writeFile(work() / "defaults" / "config.json", defaults, 0644);
  log::LogCapture capture;
  auto [cfg, err] = NewConfigs(work().string());
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_EQ(ReadFile(live()), defaults);
  EXPECT_EQ(modeOf(live()), 0600u);
  EXPECT_TRUE(capture.Contains("Config file doesn't exist.Loading default config"));
  EXPECT_EQ(cfg.InstanceAddress, "");  // not read yet
  EXPECT_EQ(cfg.Path(), live().string());
  EXPECT_EQ(cfg.WorkDir, work().string());

  // A second start finds the file and copies nothing.
  writeFile(live(), "{}", 0600);
  // The capture is cleared, so the next check sees only the second start's log.
  capture.Clear();
  auto [again, err2] = NewConfigs(work().string());
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(ReadFile(live()), "{}");
  EXPECT_FALSE(capture.Contains("Config file doesn't exist"));
}

// Each case makes one step of the defaults copy fail. Only the directory case pins the exact error
// text; the others just need some text.
TEST_F(ConfigsTest, FailedCopiesAreReported) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantText;  // empty: any text
  };
  const std::string defaultsPath = (work() / "defaults" / "config.json").string();
  const Case cases[] = {
      {"no defaults file", [] {}, ""},
      {"defaults is a directory", [&] { fs::create_directory(defaultsPath); }, defaultsPath + " is not a regular file"},
      {"data directory missing",
       [&] {
         writeFile(defaultsPath, "{}");
         fs::remove(work() / "data");
       },
       ""},
      {"live file is a directory",
       [&] {
         writeFile(defaultsPath, "{}");
         fs::create_directories(live());
       },
       ""},
  };
  log::LogCapture quiet;
  for (const auto& c : cases) {
    // data and defaults are recreated empty, so no case sees what an earlier one left behind.
    for (const char* sub : {"data", "defaults"}) {
      fs::remove_all(work() / sub);
      fs::create_directory(work() / sub);
    }
    c.arrange();
    auto [cfg, err] = NewConfigs(work().string());
    ASSERT_TRUE(err.failed()) << c.name;
    EXPECT_FALSE(err.error().text.empty()) << c.name;
    if (!c.wantText.empty()) {
      EXPECT_EQ(err.error().text, c.wantText) << c.name;
    }
  }
}

// The shipped defaults file must decode to exactly what InitDefault sets; the two are compared
// through their EncodeJson bytes.
TEST_F(ConfigsTest, ShippedDefaultsMatchInitDefault) {
  Configs cfg = withFile(ReadFile(fs::path(TAVREL_SOURCE_DIR) / "defaults" / "config.json"));
  ASSERT_TRUE(cfg.LoadFromFile().ok());
  Configs want(work().string());
  want.InitDefault();
  EXPECT_EQ(EncodeJson(cfg).first, EncodeJson(want).first);
  EXPECT_EQ(cfg.LogFile, "/var/log/kelvaro/tavrel/tavrel.log");
}

TEST_F(ConfigsTest, SavesTheExactFileOwnerOnly) {
  // With UTC the stamp gets a fixed "Z" suffix.
  ScopedTimeZone tz("UTC0");
  writeFile(live(), "{}", 0644);  // an existing, too open file
  Configs cfg = withFile("{}");
  cfg.InitDefault();
  cfg.MqttUsername = "user";
  cfg.MqttPassword = "p&<>w";
  cfg.MqttServerCaFile = "/etc/tavrel/hub-ca.pem";
  cfg.ConbeeUrl = "10.0.0.5:8080";
  cfg.ConbeeApiKey = "KEY";
  ASSERT_TRUE(cfg.SaveToFile().ok());
  EXPECT_EQ(modeOf(live()), 0600u);
  EXPECT_EQ(cfg.ConfiguredBy, "auto");
  const std::string text = ReadFile(live());
  const std::string want =
      R"({"instance_address":"1","mqtt_server_uri":"tcp://localhost:1883","mqtt_server_username":"user",)"
      R"("mqtt_server_password":"p\u0026\u003c\u003ew","mqtt_client_id_prefix":"tavrel",)"
      R"("mqtt_server_ca_file":"/etc/tavrel/hub-ca.pem","mqtt_client_cert_file":"","mqtt_client_key_file":"",)"
      R"("conbee_url":"10.0.0.5:8080","conbee_api_key":"KEY","log_file":"/var/log/kelvaro/tavrel/tavrel.log",)"
      R"("log_level":"info","log_format":"text","configured_at":")" +
      cfg.ConfiguredAt + R"(","configured_by":"auto"})";
  EXPECT_EQ(text, want);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(work() / "data"), fs::directory_iterator()), 1);

  // The special characters read back unchanged.
  Configs back = withFile(text);
  ASSERT_TRUE(back.LoadFromFile().ok());
  EXPECT_EQ(back.MqttPassword, "p&<>w");
}

// The POSIX TZ sign is inverted: "ABC-2" is two hours east and is stamped +02:00, while "XYZ+3:30"
// gives -03:30. The stamp has no fraction.
TEST_F(ConfigsTest, StampsLocalTimeWithTheZoneOffset) {
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "Z"},
      {"ABC-2", "+02:00"},
      {"XYZ+3:30", "-03:30"},
  };
  for (const auto& [zone, suffix] : cases) {
    ScopedTimeZone tz(zone);
    Configs cfg = withFile("{}");
    ASSERT_TRUE(cfg.SaveToFile().ok());
    EXPECT_TRUE(hasShape(cfg.ConfiguredAt, std::string("dddd-dd-ddTdd:dd:dd") + suffix))
        << zone << " " << cfg.ConfiguredAt;
  }
}

// Removing the data directory makes the save fail, yet ConfiguredBy, ConfiguredAt and the new
// values stay in memory.
TEST_F(ConfigsTest, FailedSaveKeepsTheNewValues) {
  Configs cfg = withFile("{}");
  fs::remove_all(work() / "data");
  cfg.ConbeeApiKey = "new";
  EXPECT_TRUE(cfg.SaveToFile().failed());
  EXPECT_EQ(cfg.ConfiguredBy, "auto");
  EXPECT_FALSE(cfg.ConfiguredAt.empty());
  EXPECT_EQ(cfg.ConbeeApiKey, "new");
}

// Name, input text, whether DecodeConfigs must fail, and a check of the fields afterwards.
struct DecodeCase {
  const char* name;
  std::string json;
  bool wantError;
  std::function<void(const Configs&)> check;
};

// {"log_level":"debug","zz":[{"a":[...1...]}]} with `levels` arrays and
// objects inside the ignored member.
std::string nested(int levels) {
  // Even levels open "[", odd levels open {"a":, and the closers are built in reverse. For
  // example, nested(2) puts [{"a":1}] under "zz".
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 ? "{\"a\":" : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  return R"({"log_level":"debug","zz":)" + open + "1" + close + "}";
}

// Keys match regardless of case, unknown members are skipped and null leaves a field alone. A
// wrong type fails but still fills the other fields and leaves the mistyped one as it was. A
// syntax error anywhere, even inside a skipped member or after the object, fails before any field
// is set. path and workdir cannot be set. 63 levels of nesting pass, 100,000 fail.
TEST(DecodeConfigsTest, FollowsTheDecodingRules) {
  const DecodeCase cases[] = {
      {"keys in any case", R"({"CONBEE_API_KEY":"k","Log_Level":"debug","conbee_URL":"h"})", false,
       [](const Configs& c) {
         EXPECT_EQ(c.ConbeeApiKey, "k");
         EXPECT_EQ(c.LogLevel, "debug");
         EXPECT_EQ(c.ConbeeUrl, "h");
       }},
      {"unknown keys ignored, nested ones too", R"({"x":{"a":[1,{"b":null}]},"y":[true,2.5e3],"instance_address":"4"})",
       false, [](const Configs& c) { EXPECT_EQ(c.InstanceAddress, "4"); }},
      {"null leaves the field", R"({"log_file":null,"log_format":"json"})", false,
       [](const Configs& c) {
         EXPECT_EQ(c.LogFile, "preset");
         EXPECT_EQ(c.LogFormat, "json");
       }},
      {"empty object fills nothing", "{}", false,
       [](const Configs& c) {
         EXPECT_EQ(c.LogFile, "preset");
         EXPECT_EQ(c.LogLevel, "");
         EXPECT_EQ(c.MqttServerURI, "");
       }},
      {"a file from before TLS: no TLS files, the rest as ever",
       R"({"instance_address":"1","mqtt_server_uri":"tcp://localhost:1883","mqtt_server_username":"",)"
       R"("mqtt_server_password":"","mqtt_client_id_prefix":"tavrel","conbee_url":"h","conbee_api_key":"k",)"
       R"("log_file":"","log_level":"info","log_format":"text","configured_at":"","configured_by":""})",
       false,
       [](const Configs& c) {
         EXPECT_EQ(c.MqttServerURI, "tcp://localhost:1883");
         EXPECT_EQ(c.MqttServerCaFile, "");
         EXPECT_EQ(c.MqttClientCertFile, "");
         EXPECT_EQ(c.MqttClientKeyFile, "");
         EXPECT_TRUE(c.IsConfigured());
       }},
      {"TLS files", R"({"mqtt_server_ca_file":"/a","MQTT_CLIENT_CERT_FILE":"/b","mqtt_client_key_file":"/c"})", false,
       [](const Configs& c) {
         EXPECT_EQ(c.MqttServerCaFile, "/a");
         EXPECT_EQ(c.MqttClientCertFile, "/b");
         EXPECT_EQ(c.MqttClientKeyFile, "/c");
       }},
      {"escapes decoded", R"({"mqtt_server_password":"a\u0026b\"c\\d\u00e9"})", false,
       [](const Configs& c) { EXPECT_EQ(c.MqttPassword, "a&b\"c\\d\xc3\xa9"); }},
      {"path and work dir cannot be set", R"({"path":"/evil","workdir":"/evil","WorkDir":"/evil"})", false,
       [](const Configs& c) {
         EXPECT_EQ(c.WorkDir, "/w");
         EXPECT_EQ(c.Path(), "/w/data/config.json");
       }},
      {"wrong type: error, other fields filled",
       R"({"instance_address":"7","log_level":5,"log_file":"/x","conbee_url":true})", true,
       [](const Configs& c) {
         EXPECT_EQ(c.InstanceAddress, "7");
         EXPECT_EQ(c.LogFile, "/x");
         EXPECT_EQ(c.ConbeeUrl, "");
       }},
      {"object where text is expected", R"({"log_format":{"a":1},"log_level":"warn"})", true,
       [](const Configs& c) { EXPECT_EQ(c.LogLevel, "warn"); }},
      {"top-level array", R"(["log_level"])", true, [](const Configs&) {}},
      {"unterminated", R"({"log_level":"debug")", true, [](const Configs& c) { EXPECT_EQ(c.LogLevel, ""); }},
      {"bad syntax in an ignored member", R"({"log_level":"debug","zz":[1,]})", true,
       [](const Configs& c) { EXPECT_EQ(c.LogLevel, ""); }},
      {"trailing content", R"({"log_level":"debug"} x)", true, [](const Configs& c) { EXPECT_EQ(c.LogLevel, ""); }},
      {"empty text", "", true, [](const Configs&) {}},
      {"bad literal", R"({"log_file":nul})", true, [](const Configs& c) { EXPECT_EQ(c.LogFile, "preset"); }},
      {"63 levels of nesting in an ignored member", nested(63), false,
       [](const Configs& c) { EXPECT_EQ(c.LogLevel, "debug"); }},
      {"100000 levels of nesting in an ignored member", nested(100000), true,
       [](const Configs& c) { EXPECT_EQ(c.LogLevel, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Work dir "/w" with LogFile preset, so fields that decoding leaves alone can be seen.
    Configs cfg("/w");
    cfg.LogFile = "preset";
    const Status err = DecodeConfigs(c.json, cfg);
    EXPECT_EQ(err.failed(), c.wantError);
    if (err.failed()) {
      EXPECT_FALSE(err.error().text.empty());
    }
    c.check(cfg);
  }
}

// A mistyped member fails the load; it does not fall back to the defaults.
TEST_F(ConfigsTest, WrongTypeFailsTheLoad) {
  Configs cfg = withFile(R"({"log_level":3,"log_file":""})");
  EXPECT_TRUE(cfg.LoadFromFile().failed());
}

// When the live file is missing, LoadFromFile writes the defaults with mode 0600 and ConfiguredBy
// "auto" and succeeds. When the live path is a directory, that save fails and so does the load.
TEST_F(ConfigsTest, UnreadableFileIsReplacedByTheDefaults) {
  Configs cfg = withFile("{}");
  fs::remove(live());
  ASSERT_TRUE(cfg.LoadFromFile().ok());
  EXPECT_EQ(cfg.LogLevel, "info");
  EXPECT_EQ(modeOf(live()), 0600u);
  Configs back = withFile(ReadFile(live()));
  ASSERT_TRUE(back.LoadFromFile().ok());
  EXPECT_EQ(back.MqttServerURI, "tcp://localhost:1883");
  EXPECT_EQ(back.ConfiguredBy, "auto");

  // When the defaults cannot be saved either, the load fails.
  fs::remove(live());
  fs::create_directory(live());
  EXPECT_TRUE(cfg.LoadFromFile().failed());
}

TEST(ConfigsPathsTest, JoinsTheWorkDirectory) {
  // "./" gives the relative "data/config.json" and "defaults", and a trailing slash adds no second
  // one.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"./", "data/config.json", "defaults"},
      {"/opt/x", "/opt/x/data/config.json", "/opt/x/defaults"},
      {"/opt/x/", "/opt/x/data/config.json", "/opt/x/defaults"},
  };
  for (const auto& [work, path, defaults] : cases) {
    Configs cfg(work);
    EXPECT_EQ(cfg.Path(), path);
    EXPECT_EQ(cfg.GetDefaultDir(), defaults);
  }
}

// IsConfigured needs both the URL and the API key to be non-empty; clearing either one makes it
// false again.
TEST(ConfigsPathsTest, ConfiguredNeedsAddressAndKey) {
  Configs cfg;
  EXPECT_FALSE(cfg.IsConfigured());
  cfg.ConbeeUrl = "h";
  EXPECT_FALSE(cfg.IsConfigured());
  cfg.ConbeeApiKey = "k";
  EXPECT_TRUE(cfg.IsConfigured());
  cfg.ConbeeUrl.clear();
  EXPECT_FALSE(cfg.IsConfigured());
}

}  // namespace
}  // namespace tavrel::model
