// The application manifest: loading the data file and sending it back as
// JSON (absent versus empty lists, sorted maps, free-form numbers as floats,
// unknown members dropped), and the files it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "jolklib/edgeapp/manifest.h"
#include "jolklib/message.h"
#include "process.h"
#include "utils/log_capture.h"

namespace tavrel::jolk {
namespace {

// Each test gets its own TempDir holding one app-manifest.json.
class ManifestTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& text) {
    const std::string path = (dir_.Path() / "app-manifest.json").string();
    // Truncating reuses the same path across calls; the temporary stream closes at the end of the
    // statement, so the file is complete before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  // Loads text as a manifest file into a new manifest and returns its JSON.
  std::string roundTrip(const std::string& text) {
    Manifest m = NewManifest();
    const Status st = m.LoadFromFile(writeFile(text));
    // EXPECT rather than ASSERT, since gtest's ASSERT needs a void function; a failed load still
    // returns JSON for the caller to compare.
    EXPECT_TRUE(st.ok()) << st.error().text;
    // .first is the JSON text; .second is the encoding status.
    return EncodeJson(m).first;
  }

  tavrel::testing::TempDir dir_;
};

// The tail of a file that sets nothing after ui_buttons: auth and app_state are records with every
// string empty, while init_flow, services and config_state are null.
constexpr const char* kEmptyTail =
    R"("auth":{"type":"","code_grant_login_page_url":"","redirect_url":"","client_id":"",)"
    R"("secret":"","partner_id":"","auth_endpoint":""},"init_flow":null,"services":null,)"
    R"("app_state":{"app":"","connection":"","config":"","auth":"","last_error_text":"",)"
    R"("last_error_code":""},"config_state":null})";

TEST_F(ManifestTest, EmptyFileObjectWritesEveryMember) {
  // Absent and null lists both encode as null, an empty list as [], and the unknown member is
  // dropped.
  EXPECT_EQ(roundTrip("{}"), std::string(R"({"configs":null,"ui_blocks":null,"ui_buttons":null,)") + kEmptyTail);
  EXPECT_EQ(roundTrip(R"({"configs":[],"ui_blocks":[],"ui_buttons":[]})"),
            std::string(R"({"configs":[],"ui_blocks":[],"ui_buttons":[],)") + kEmptyTail);
  EXPECT_EQ(roundTrip(R"({"configs":null,"ui_buttons":null,"unknown":{"x":[1]}})"),
            std::string(R"({"configs":null,"ui_blocks":null,"ui_buttons":null,)") + kEmptyTail);
}

TEST_F(ManifestTest, RoundTripOfAFullManifest) {
  const std::string file = R"({
  "configs": [{
    "id": "conbee_url", "label": {"no": "Adresse", "en": "Address", "de": "Adresse <ip>"},
    "val_t": "string", "ui": {"type": "input_string", "select": null, "extra": 1},
    "val": {"default": 5}, "is_required": true, "config_point": "init", "hidden": false,
    "comment": "not a field"
  }, {
    "id": "mode", "val_t": "string",
    "ui": {"type": "list_radio", "select": [{"val": "a", "label": {"en": "A"}}, 9007199254740993, 0.1, -2e-7, 1e21]},
    "val": {"default": {"z": true, "a": [null, "x"], "m": {"y": 2, "b": 1}}}
  }],
  "ui_blocks": [{"id": "b1", "header": {"en": "H"}, "text": {}, "configs": ["conbee_url"],
                 "buttons": [], "footer": null, "hidden": true}],
  "auth": {"type": "password", "redirect_url": "", "secret": "s"},
  "init_flow": ["auth", "config"],
  "services": [{"name": "conbee", "alias": "ConBee", "address": "/rt:ad/rn:conbee/ad:1",
                "interfaces": [{"intf_t": "in", "msg_t": "cmd.app.get_manifest", "val_t": "string",
                                "ver": "1", "unknown": "x"}]},
               {"name": "bare"}],
  "app_state": {"app": "RUNNING", "auth": "AUTHENTICATED"},
  "config_state": {"b": 1883, "a": "x"},
  "top_level_unknown": [1, 2, 3]
})";
  const std::string want =
      R"({"configs":[{"id":"conbee_url","label":{"de":"Adresse \u003cip\u003e","en":"Address","no":"Adresse"},)"
      R"("val_t":"string","ui":{"type":"input_string","select":null},"val":{"default":5},)"
      R"("is_required":true,"config_point":"init","hidden":false},)"
      R"({"id":"mode","label":null,"val_t":"string","ui":{"type":"list_radio",)"
      R"("select":[{"label":{"en":"A"},"val":"a"},9007199254740992,0.1,-2e-7,1e+21]},)"
      R"("val":{"default":{"a":[null,"x"],"m":{"b":1,"y":2},"z":true}},)"
      R"("is_required":false,"config_point":"","hidden":false}],)"
      R"("ui_blocks":[{"id":"b1","header":{"en":"H"},"text":{},"configs":["conbee_url"],)"
      R"("buttons":[],"footer":null,"hidden":true}],)"
      R"("ui_buttons":null,)"
      R"("auth":{"type":"password","code_grant_login_page_url":"","redirect_url":"","client_id":"",)"
      R"("secret":"s","partner_id":"","auth_endpoint":""},)"
      R"("init_flow":["auth","config"],)"
      R"("services":[{"name":"conbee","alias":"ConBee","address":"/rt:ad/rn:conbee/ad:1",)"
      R"("interfaces":[{"intf_t":"in","msg_t":"cmd.app.get_manifest","val_t":"string","ver":"1"}]},)"
      R"({"name":"bare","alias":"","address":"","interfaces":null}],)"
      R"("app_state":{"app":"RUNNING","connection":"","config":"","auth":"AUTHENTICATED",)"
      R"("last_error_text":"","last_error_code":""},)"
      R"("config_state":{"a":"x","b":1883}})";
  EXPECT_EQ(roundTrip(file), want);
}

TEST_F(ManifestTest, FreeFormNumbersAreHeldAsFloats) {
  Manifest m = NewManifest();
  ASSERT_TRUE(
      m.LoadFromFile(writeFile(R"({"configs":[{"val":{"default":5}},{"val":{"default":9007199254740993}}]})")).ok());
  ASSERT_TRUE(m.Configs);
  EXPECT_TRUE((*m.Configs)[0].Val.Default.is_number_float());
  EXPECT_EQ((*m.Configs)[1].Val.Default.get<double>(), 9007199254740992.0);
}

TEST_F(ManifestTest, MissingMembersLeaveFieldsAsTheyWere) {
  Manifest m = NewManifest();
  m.AppState.App = "RUNNING";
  m.InitFlow = std::vector<std::string>{"x"};
  m.Auth.Type = "oauth";
  // Members absent from the file keep their earlier values and a null "auth" leaves the record as
  // it was, while a present "init_flow" replaces the list.
  ASSERT_TRUE(m.LoadFromFile(writeFile(R"({"init_flow":["auth"],"auth":null})")).ok());
  EXPECT_EQ(m.AppState.App, "RUNNING");
  EXPECT_EQ(m.Auth.Type, "oauth");  // null leaves a record unchanged
  EXPECT_EQ(m.InitFlow, (std::vector<std::string>{"auth"}));
}

// Each kind of failure logs its own line: a missing file and a directory both log the open
// failure, broken JSON logs the unmarshal failure and no open failure.
TEST_F(ManifestTest, LogsTheLoadAndItsFailures) {
  log::LogCapture capture;
  Manifest m = NewManifest();
  const std::string missing = (dir_.Path() / "no-such.json").string();
  const Status st = m.LoadFromFile(missing);
  ASSERT_TRUE(st.failed());
  EXPECT_TRUE(capture.Contains("<manifest> Loading flow from file : " + missing));
  EXPECT_TRUE(capture.Contains("<manifest> Can't open manifest file."));
  EXPECT_FALSE(capture.Contains("<FlMan>"));

  capture.Clear();
  // The fixture's TempDir itself is passed as the file path.
  EXPECT_TRUE(m.LoadFromFile(dir_.Path().string()).failed());  // a directory cannot be read
  EXPECT_TRUE(capture.Contains("<manifest> Can't open manifest file."));

  capture.Clear();
  EXPECT_TRUE(m.LoadFromFile(writeFile("{not json")).failed());
  EXPECT_TRUE(capture.Contains("<FlMan> Can't unmarshal manifest file."));
  EXPECT_FALSE(capture.Contains("Can't open"));
}

TEST_F(ManifestTest, RefusesFilesOfTheWrongShapeAndKeepsTheRecord) {
  // Wrong types at any depth, a root that is not an object, empty text, 1e400 beyond double range,
  // trailing or truncated text, and 100000 nested arrays are all refused; afterwards AppState.App
  // still reads "kept" and InitFlow is still empty.
  const std::string cases[] = {
      "",
      "[]",
      R"({"configs":"x"})",
      R"({"configs":[{"label":{"en":5}}]})",
      R"({"configs":[{"hidden":"yes"}]})",
      R"({"configs":[{"ui":[]}]})",
      R"({"ui_blocks":[{"configs":[1]}]})",
      R"({"init_flow":"auth"})",
      R"({"services":[{"interfaces":{}}]})",
      R"({"app_state":{"app":1}})",
      R"({"auth":{"secret":false}})",
      R"({"config_state":1e400})",
      R"({"init_flow":["a"]} {})",
      R"({"init_flow":["a"])",
      "{\"config_state\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  log::LogCapture quiet;
  for (const auto& text : cases) {
    Manifest m = NewManifest();
    m.AppState.App = "kept";
    // Only the first 80 characters are printed, which keeps the deeply nested case readable.
    EXPECT_TRUE(m.LoadFromFile(writeFile(text)).failed()) << text.substr(0, 80);
    EXPECT_EQ(m.AppState.App, "kept");
    EXPECT_FALSE(m.InitFlow);
  }
}

TEST(FreeFormTest, ReadsEncodedJsonAndWritesItBackSorted) {
  // Parse then write again: keys come out sorted, "<" escaped, whitespace dropped, a scalar root
  // allowed, and of duplicate keys the last one kept.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mqtt_server_uri":"tcp://localhost:1883","b":2,"a":[true,null,"x<"],"n":-0.5})",
       R"({"a":[true,null,"x\u003c"],"b":2,"mqtt_server_uri":"tcp://localhost:1883","n":-0.5})"},
      {"5", "5"},
      {R"("text")", R"("text")"},
      {"null", "null"},
      {" [ ] ", "[]"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  for (const auto& [in, out] : cases) {
    const auto [value, st] = FreeFormFromJson(in);
    ASSERT_TRUE(st.ok()) << in << ": " << st.error().text;
    JsonWriter w;
    WriteFreeForm(w, value);
    EXPECT_EQ(w.Output(), out);
  }
  // Empty text, an open brace, two values, an extra bracket, a partial literal and 100000 unclosed
  // brackets are refused.
  const std::string bad[] = {"", "{", "1 2", "[1]]", "nul", std::string(100000, '[')};
  for (const auto& text : bad) {
    EXPECT_TRUE(FreeFormFromJson(text).second.failed()) << text.substr(0, 20);
  }
}

TEST(FreeFormTest, RefusesNonFiniteFloatsSetByHand) {
  JsonWriter w;
  // A FreeForm built by hand skips the parser, so the writer itself must notice infinity and
  // report it through Failure().
  WriteFreeForm(w, FreeForm(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(w.Failure().failed());
}

TEST_F(ManifestTest, TravelsAsTheValueOfAMessage) {
  Manifest m = NewManifest();
  m.AppState.App = "RUNNING";
  m.ConfigState = FreeFormFromJson(R"({"conbee_url":"h"})").first;
  JolkMessage msg = NewMessage("evt.app.manifest_report", "conbee", "object", ObjectValue::Of(m), std::nullopt,
                               std::nullopt, nullptr);
  const auto [bytes, st] = EncodeMessage(msg);
  ASSERT_TRUE(st.ok());
  const auto [manifestJson, st2] = EncodeJson(m);
  // The manifest's own encoding must appear byte for byte as the message's "val" member, followed
  // by a comma.
  EXPECT_NE(bytes.find(R"("val":)" + manifestJson + ","), std::string::npos) << bytes;
}

}  // namespace
}  // namespace tavrel::jolk
