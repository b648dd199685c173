// The kept picture of the house: every kind of state value through the file
// and back, unusable files treated as missing with a warning, the file's
// mode and atomic replacement, writes spaced by the interval and a new file
// for a new gateway.
#include "zigbee/picture_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "process.h"
#include "utils/file_utils.h"
#include "utils/log_capture.h"

namespace tavrel::zigbee {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::TempDir;
using tavrel::testing::WaitUntil;

constexpr auto kBound = 10s;
const std::string kGateway = "127.0.0.1:8080";

conbee::JsonValue Value(conbee::JsonValue::Kind kind, bool b = false, double n = 0, std::string text = "") {
  conbee::JsonValue v;
  v.kind = kind;
  v.boolean = b;
  v.number = n;
  v.text = std::move(text);
  return v;
}

using Kind = conbee::JsonValue::Kind;

// Every kind of value a state member can hold, and a battery present and absent.
HousePicture EveryKind() {
  HousePicture p;
  DevicePicture light;
  light.Type = "Extended color light";
  light.State = {{"on", Value(Kind::Bool, true)}, {"bri", Value(Kind::Number, false, 254)}};
  p[{"lights", "1"}] = light;
  DevicePicture sensor;
  sensor.Type = "ZHATemperature \"Küche\" \u2028";
  sensor.State = {
      {"temperature", Value(Kind::Number, false, -1234.5678)},
      {"tiny", Value(Kind::Number, false, 1e-9)},
      {"huge", Value(Kind::Number, false, 1.7976931348623157e308)},
      {"off", Value(Kind::Bool, false)},
      {"null", Value(Kind::Null)},
      {"text", Value(Kind::String, false, 0, "a\"b\\c\n<&>\u00e9")},
      {"list", Value(Kind::Array, false, 0, R"([1,"two",{"three":3}])")},
      {"object", Value(Kind::Object, false, 0, R"({"x":[true,null]})")},
  };
  sensor.Config = {{"heatsetpoint", Value(Kind::Number, false, 2100)}};
  sensor.Battery = 87;
  p[{"sensors", "5"}] = sensor;
  p[{"sensors", "6"}] = DevicePicture{"ZHASwitch", {}, {}, std::nullopt};
  return p;
}

TEST(PictureFile, EveryKindOfValueReadsBackTheSame) {
  const KeptPicture kept{kGateway, EveryKind()};
  auto [text, err] = EncodePicture(kept);
  ASSERT_TRUE(err.ok()) << err.error().text;
  KeptPicture back;
  ASSERT_TRUE(DecodePicture(text, back).ok()) << text;
  EXPECT_EQ(back.Gateway, kGateway);
  EXPECT_EQ(back.Picture, kept.Picture) << text;
  // And the text is stable: what was read writes the same bytes.
  EXPECT_EQ(EncodePicture(back).first, text);
}

// A store with a picture of its own to keep, as the router lends it.
class Fixture : public ::testing::Test {
 protected:
  std::string path() const { return (dir.Path() / "data" / "house-picture.json").string(); }
  void SetUp() override { std::filesystem::create_directories(dir.Path() / "data"); }

  std::unique_ptr<PictureStore> Store(std::chrono::milliseconds interval = 1h, std::string gateway = kGateway) {
    auto store = std::make_unique<PictureStore>(path(), std::move(gateway), interval);
    store->SetSource([this]() -> std::optional<HousePicture> {
      std::lock_guard lk(mu);
      return picture;
    });
    return store;
  }
  void Set(HousePicture p) {
    std::lock_guard lk(mu);
    picture = std::move(p);
  }

  TempDir dir;
  std::mutex mu;
  HousePicture picture = EveryKind();
};

using PictureStoreTest = Fixture;

TEST_F(PictureStoreTest, KeptAtAStopAndReadAtTheNextStart) {
  {
    auto store = Store();
    EXPECT_FALSE(store->Load()) << "the very first start";
    store->MarkChanged();
    store->Flush();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto store = Store();
  const auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, picture);
  // What was read is what the file holds: no rewrite of the same picture.
  store->MarkChanged();
  store->Flush();
  EXPECT_EQ(store->Writes(), 0);
}

TEST_F(PictureStoreTest, UnusableFilesAreMissingWithAWarning) {
  KeptPicture other{"192.168.1.20", EveryKind()};
  std::string good = EncodePicture({kGateway, EveryKind()}).first;
  struct Case {
    std::string name;
    std::string text;
    std::string warning;
  };
  const Case cases[] = {
      {"empty", "", "malformed JSON"},
      {"cut short", good.substr(0, good.size() / 2), "malformed JSON"},
      {"no object", "[1,2]", "malformed JSON"},
      {"binary", std::string("\x00\xff\x10", 3), "malformed JSON"},
      {"trailing", good + "{}", "more after the object"},
      {"no version", R"({"gateway":"127.0.0.1:8080","devices":[]})", "no \"format_version\""},
      {"newer version", R"({"format_version":2,"gateway":"127.0.0.1:8080","devices":{"new":"layout"}})",
       "format version 2, not 1"},
      {"version as text", R"({"format_version":"1","gateway":"127.0.0.1:8080","devices":[]})", "format_version"},
      {"other gateway", EncodePicture(other).first, "it is of another gateway"},
      {"battery as text",
       R"({"format_version":1,"gateway":"127.0.0.1:8080","devices":[{"resource_type":"sensors","id":"5","battery":"full"}]})",
       "\"battery\""},
      {"device without id", R"({"format_version":1,"gateway":"127.0.0.1:8080","devices":[{"resource_type":"lights"}]})",
       "without"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::WriteFile(path(), c.text);
    log::LogCapture warnings(log::Level::Warn);
    auto store = Store();
    EXPECT_FALSE(store->Load());
    ASSERT_EQ(warnings.Count("The picture of the house kept in "), 1u);
    EXPECT_TRUE(warnings.Contains(c.warning)) << warnings.Lines()[0];
    // The next write replaces it with a good one.
    store->MarkChanged();
    store->Flush();
    KeptPicture back;
    ASSERT_TRUE(DecodePicture(tavrel::testing::ReadFile(path()), back).ok());
    EXPECT_EQ(back.Gateway, kGateway);
  }
  // No file at all: the very first start, said without a warning.
  std::filesystem::remove(path());
  log::LogCapture warnings(log::Level::Warn);
  EXPECT_FALSE(Store()->Load());
  EXPECT_TRUE(warnings.Lines().empty());
}

TEST_F(PictureStoreTest, WritesAreSpacedByTheIntervalAndReplaceTheFileWhole) {
  auto spaced = Store(1h);
  // The first change of a run is written at once.
  spaced->MarkChanged();
  ASSERT_TRUE(WaitUntil([&] { return spaced->Writes() == 1; }, kBound));
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  // The next waits for the interval, or for the stop.
  HousePicture next = picture;
  next[{"lights", "1"}].State["on"] = Value(Kind::Bool, false);
  Set(next);
  spaced->MarkChanged();
  EXPECT_EQ(spaced->Writes(), 1);
  spaced->Flush();
  EXPECT_EQ(spaced->Writes(), 2);
  // Replaced by a rename: a new file, whole, nothing left beside it.
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  KeptPicture back;
  ASSERT_TRUE(DecodePicture(tavrel::testing::ReadFile(path()), back).ok());
  EXPECT_EQ(back.Picture, next);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path() / "data")) ++files;
  EXPECT_EQ(files, 1);
  // Marks that change nothing cost the flash nothing.
  spaced->MarkChanged();
  spaced->Flush();
  EXPECT_EQ(spaced->Writes(), 2);
  spaced.reset();

  // With a short interval, a change is written without a stop.
  auto quick = Store(10ms);
  quick->MarkChanged();
  ASSERT_TRUE(WaitUntil([&] { return quick->Writes() == 1; }, kBound));
  next[{"sensors", "5"}].Battery = 12;
  Set(next);
  quick->MarkChanged();
  ASSERT_TRUE(WaitUntil([&] { return quick->Writes() == 2; }, kBound));
  ASSERT_TRUE(DecodePicture(tavrel::testing::ReadFile(path()), back).ok());
  EXPECT_EQ(back.Picture, next);
}

TEST_F(PictureStoreTest, ANewGatewayStartsANewFile) {
  auto store = Store();
  store->MarkChanged();
  store->Flush();
  ASSERT_TRUE(utils::FileExists(path()));

  store->StartNewFile("192.168.1.20");
  EXPECT_FALSE(utils::FileExists(path()));
  store->MarkChanged();
  store->Flush();
  KeptPicture back;
  ASSERT_TRUE(DecodePicture(tavrel::testing::ReadFile(path()), back).ok());
  EXPECT_EQ(back.Gateway, "192.168.1.20");

  // No gateway (disconnected): nothing is kept until one is configured.
  store->StartNewFile("");
  store->MarkChanged();
  store->Flush();
  EXPECT_FALSE(utils::FileExists(path()));
  EXPECT_FALSE(Store(1h, "")->Load());
}

// A failed write is said and costs nothing else; the file is tried again.
TEST_F(PictureStoreTest, AFailedWriteIsSaid) {
  std::filesystem::remove_all(dir.Path() / "data");
  log::LogCapture warnings(log::Level::Warn);
  auto store = Store();
  store->MarkChanged();
  store->Flush();
  EXPECT_TRUE(warnings.Contains("The picture of the house is not kept: open "));
  EXPECT_EQ(store->Writes(), 0);
  std::filesystem::create_directories(dir.Path() / "data");
  store->Flush();
  EXPECT_EQ(store->Writes(), 1);
}

}  // namespace
}  // namespace tavrel::zigbee
