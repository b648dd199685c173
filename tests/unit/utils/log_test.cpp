// The logger: line formats byte for byte, level names, SetupLog's choices,
// and whole lines under concurrent logging.
#include "utils/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "process.h"
#include "utils/log_capture.h"
#include "utils/rotating_file.h"

namespace tavrel::log {
namespace {

using std::chrono::milliseconds;

// 2020-05-01 10:20:30 local time plus millis.
std::chrono::system_clock::time_point localTime(int millis) {
  // tm_mon counts from 0, so 4 is May. tm_isdst = -1 lets mktime decide daylight saving, so the
  // result reads 10:20:30 on the local clock in any zone.
  std::tm tm{};
  tm.tm_year = 2020 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + milliseconds(millis);
}

// Right-pads to at least 44 bytes and never shortens. This matches the message column for ASCII
// text; for multibyte text the padding has to be built by hand.
std::string pad44(std::string s) {
  s.resize(std::max<size_t>(s.size(), 44), ' ');
  return s;
}

struct LineCase {
  const char* name;
  Format format;
  Level level;
  int millis;
  std::string message;
  std::string want;
};

// A text line is the colored four-letter level, a reset, the local time in brackets with trimmed
// millis, the message padded to 44 characters, then a space and a newline. One trailing newline is
// removed from the message first. A JSON line holds level, msg and time, with a space between date
// and time.
TEST(LogFormatTest, LinesAreByteExact) {
  const std::string e = "\x1b[";
  const LineCase cases[] = {
      {"info text", Format::Text, Level::Info, 123, "hello",
       e + "36mINFO" + e + "0m[2020-05-01T10:20:30.123] " + pad44("hello") + " \n"},
      {"fraction trailing zero dropped", Format::Text, Level::Warn, 120, "w",
       e + "33mWARN" + e + "0m[2020-05-01T10:20:30.12] " + pad44("w") + " \n"},
      {"fraction one digit", Format::Text, Level::Error, 100, "x",
       e + "31mERRO" + e + "0m[2020-05-01T10:20:30.1] " + pad44("x") + " \n"},
      {"zero fraction drops the dot", Format::Text, Level::Debug, 0, "d",
       e + "37mDEBU" + e + "0m[2020-05-01T10:20:30] " + pad44("d") + " \n"},
      {"leading zero kept", Format::Text, Level::Trace, 5, "t",
       e + "37mTRAC" + e + "0m[2020-05-01T10:20:30.005] " + pad44("t") + " \n"},
      {"fatal", Format::Text, Level::Fatal, 0, "f",
       e + "31mFATA" + e + "0m[2020-05-01T10:20:30] " + pad44("f") + " \n"},
      {"panic", Format::Text, Level::Panic, 0, "p",
       e + "31mPANI" + e + "0m[2020-05-01T10:20:30] " + pad44("p") + " \n"},
      {"one line end removed", Format::Text, Level::Info, 0, "two\n\n",
       e + "36mINFO" + e + "0m[2020-05-01T10:20:30] " + pad44("two\n") + " \n"},
      {"exactly 44 not padded", Format::Text, Level::Info, 0, std::string(44, 'a'),
       e + "36mINFO" + e + "0m[2020-05-01T10:20:30] " + std::string(44, 'a') + " \n"},
      {"longer not cut", Format::Text, Level::Info, 0, std::string(50, 'b'),
       e + "36mINFO" + e + "0m[2020-05-01T10:20:30] " + std::string(50, 'b') + " \n"},
      // "é" is two bytes but one character: 43 bytes of padding remain after "é" + 0.
      {"padding counts characters", Format::Text, Level::Info, 0, "\xc3\xa9",
       e + "36mINFO" + e + "0m[2020-05-01T10:20:30] \xc3\xa9" + std::string(43, ' ') + " \n"},
      {"text keeps markup raw", Format::Text, Level::Info, 0, "<a>&",
       e + "36mINFO" + e + "0m[2020-05-01T10:20:30] " + pad44("<a>&") + " \n"},
      {"json", Format::Json, Level::Info, 123, "hello",
       R"({"level":"info","msg":"hello","time":"2020-05-01 10:20:30.123"})"
       "\n"},
      {"json warning name and escapes", Format::Json, Level::Warn, 0, "a<b>&\"c\"\n",
       R"({"level":"warning","msg":"a\u003cb\u003e\u0026\"c\"\n","time":"2020-05-01 10:20:30"})"
       "\n"},
      {"json trims fraction", Format::Json, Level::Trace, 450, "",
       R"({"level":"trace","msg":"","time":"2020-05-01 10:20:30.45"})"
       "\n"},
  };
  // FormatLine receives the time explicitly and builds the line directly, so this table needs no
  // logger or clock setup.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.format, c.level, localTime(c.millis), c.message), c.want) << c.name;
  }
}

// Matching ignores case, and both "warn" and "warning" are accepted. Names are matched whole, with
// no trimming of spaces and no extra letters allowed.
TEST(LogLevelTest, ParsesNamesWithoutRegardToCase) {
  const std::pair<const char*, std::optional<Level>> cases[] = {
      {"panic", Level::Panic},    {"FATAL", Level::Fatal},  {"Error", Level::Error},   {"warn", Level::Warn},
      {"Warning", Level::Warn},   {"WARNING", Level::Warn}, {"info", Level::Info},     {"DEBUG", Level::Debug},
      {"trace", Level::Trace},    {"", std::nullopt},       {"verbose", std::nullopt}, {"info ", std::nullopt},
      {"warnings", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLevel(name), want) << name;
  // LevelName gives the JSON spelling, which is "warning" rather than the accepted short form.
  EXPECT_EQ(LevelName(Level::Warn), "warning");
  EXPECT_EQ(LevelName(Level::Trace), "trace");
}

// Below the capture's Warn level, Info writes nothing. Arguments are joined with no separator, so
// "shown " and 1 give "shown 1". SetLevel takes effect for the calls that follow under the same
// capture.
TEST(LogLevelTest, DisabledLevelsWriteNothing) {
  LogCapture capture(Level::Warn);
  Info("hidden");
  Warn("shown ", 1);
  Error("err=", 2);
  SetLevel(Level::Trace);
  Trace("now visible");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("shown 1"), std::string::npos);
  EXPECT_NE(lines[1].find("err=2"), std::string::npos);
  EXPECT_NE(lines[2].find("now visible"), std::string::npos);
}

// SetupLog with a file: the chosen format and level reach the file.
class SetupLogTest : public ::testing::Test {
 protected:
  // Resets the process-wide logger to standard error at info in text form, so later tests do not
  // write into this fixture's deleted directory.
  void TearDown() override {
    SetupLog("", "info", "text");  // back to standard error
  }
  tavrel::testing::TempDir dir_;
};

TEST_F(SetupLogTest, ChoosesFormatLevelAndFile) {
  struct Case {
    const char* level;
    const char* format;
    Level wantLevel;
    bool wantJson;
  };
  // An empty or unknown level falls back to Debug, and any format other than exactly "json" gives
  // text lines.
  const Case cases[] = {
      {"Warning", "json", Level::Warn, true},
      {"debug", "JSON", Level::Debug, false},  // only lower-case json chooses JSON
      {"", "", Level::Debug, false},
      {"bogus", "text", Level::Debug, false},
      {"TRACE", "json", Level::Trace, true},
  };
  // n is incremented while building the path, before Error runs, so case 0 writes "marker 1" and
  // the JSON check uses the same incremented value.
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses a directory that does not exist yet, so the file and its parents must be
    // created by the first write.
    const auto file = dir_.Path() / "logs" / ("case" + std::to_string(n++)) / "tavrel.log";
    SetupLog(file.string(), c.level, c.format);
    EXPECT_EQ(CurrentLevel(), c.wantLevel) << c.level;
    Error("marker ", n);
    const std::string text = tavrel::testing::ReadFile(file);
    if (c.wantJson) {
      EXPECT_EQ(text.rfind("{\"level\":\"error\",\"msg\":\"marker " + std::to_string(n) + "\",\"time\":\"", 0), 0u)
          << text;
    } else {
      EXPECT_EQ(text.rfind("\x1b[31mERRO\x1b[0m[", 0), 0u) << text;
    }
  }
}

TEST_F(SetupLogTest, EmptyFileWritesStandardErrorInTheChosenFormat) {
  const auto captured = dir_.Path() / "stderr.txt";
  // Standard error is flushed before fd 2 is swapped, so earlier buffered output does not land in
  // the capture file; the second flush pushes the test's line out before the swap back.
  std::fflush(stderr);
  // A duplicate of the real descriptor 2 is kept, so standard error can be put back afterwards.
  const int saved = ::dup(2);
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  SetupLog("", "info", "json");
  Info("to stderr");
  Debug("not at info");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  const std::string text = tavrel::testing::ReadFile(captured);
  EXPECT_EQ(text.rfind(R"({"level":"info","msg":"to stderr","time":")", 0), 0u) << text;
  // Only one newline is found because the Debug call is below info and writes nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Lines from many tasks never interleave, also across rotations.
TEST_F(SetupLogTest, ConcurrentLinesStayWhole) {
  // Four threads each write 500 JSON lines of well over 100 bytes into a 64 KiB limit, so the file
  // rotates several times. Keeping up to 100 backups means no line is deleted before counting.
  const auto file = dir_.Path() / "c.log";
  SetOutput(Format::Json, std::make_shared<RotatingFileSink>(file.string(), 64 * 1024, 100));
  SetLevel(Level::Info);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Info("thread ", t, " line ", i, " ", std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // The sink is detached before the files are read, so nothing writes into them while they are
  // scanned.
  SetOutput(Format::Text, nullptr);

  size_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    std::string text = tavrel::testing::ReadFile(entry.path());
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      // Every file, including the rotated ones, must end in a newline. A line split across a
      // rotation would leave a tail with none.
      ASSERT_NE(end, std::string::npos);
      const std::string line = text.substr(pos, end - pos);
      // A write interleaved with another would break the prefix or the closing brace of some line.
      EXPECT_EQ(line.rfind("{\"level\":\"info\",\"msg\":\"thread ", 0), 0u) << line;
      EXPECT_EQ(line.back(), '}') << line;
      ++total;
      pos = end + 1;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tavrel::log
