// The real tavrel process at start-up: command line, configuration file
// creation and loading, log destination, banner and initial state lines.
// Each running process is stopped by its PID once the lines are seen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::ChildProcess;
using tavrel::testing::ReadFile;
using tavrel::testing::WaitUntil;

// Bound of every wait on the child process: for its output lines, for its exit and for files it
// writes. A run that outlasts it counts as not ended.
constexpr auto kBound = 10s;
// The exact banner line. Tests wait for it as the sign that start-up got past loading the
// configuration, and they check which destination it lands on.
const char* const kBanner = "-------------- Starting tavrel ----------------";

// A configuration that points the broker at a free loopback port, so no
// test ever reaches a broker running on the machine.
std::string configJson(const std::string& extra = R"("log_file":"")") {
  // Each call asks for a fresh free port. The caller's text follows the fixed members after a
  // comma, so extra must be one or more complete JSON members. The default turns the log file off,
  // and the tests that use it then find the banner on stderr.
  return R"({"instance_address":"1","mqtt_server_uri":"tcp://127.0.0.1:)" +
         std::to_string(tavrel::testing::FreeLoopbackPort()) +
         R"(","mqtt_client_id_prefix":"tavrel-test","log_level":"info","log_format":"text",)" + extra + "}";
}

// One work directory, whose live configuration path is live(). A separate temporary directory
// holds the child's stdout and stderr files. One child process is reused by every start() within a
// test.
class StartupTest : public ::testing::Test {
 protected:
  fs::path work() const { return dir_.Path(); }
  fs::path live() const { return dir_.LiveConfig(); }
  void write(const fs::path& p, const std::string& text) const { tavrel::testing::WriteFile(p, text); }

  bool start(std::vector<std::string> args, const fs::path& cwd = {}) {
    // The previous run's output must not be mistaken for this one's.
    fs::remove(out());
    fs::remove(err());
    // TAVREL_BIN, the built binary's path, becomes argv[0], so callers pass only the options.
    args.insert(args.begin(), TAVREL_BIN);
    return proc_.Start(args, out(), err(), cwd);
  }
  // Runs to the end; the exit status, or empty when it did not end in time.
  std::optional<int> run(std::vector<std::string> args) {
    // A failed start also yields nullopt, so a caller cannot tell it from a hang; either one fails
    // an EXPECT_EQ against a status.
    if (!start(std::move(args))) return std::nullopt;
    return proc_.WaitExit(kBound);
  }
  bool waitForErr(const std::string& text) {
    // Rereads the whole stderr file at each poll, so a line written in several pieces is found
    // once it is complete.
    return WaitUntil([&] { return ReadFile(err()).find(text) != std::string::npos; }, kBound);
  }
  fs::path out() const { return logs_.Path() / "out.txt"; }
  fs::path err() const { return logs_.Path() / "err.txt"; }

  tavrel::testing::WorkDir dir_;
  tavrel::testing::TempDir logs_;
  ChildProcess proc_;
};

// All three spellings must print the usage to stdout and exit 0. The checks look for the work-dir
// option, its description and the version option inside that usage.
TEST_F(StartupTest, HelpPrintsUsageAndExitsZero) {
  for (const char* opt : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(opt);
    // run() removes the previous spelling's output first, so each usage read here belongs to this
    // spelling.
    EXPECT_EQ(run({opt}), 0);
    const std::string usage = ReadFile(out());
    EXPECT_NE(usage.find("-c"), std::string::npos) << usage;
    EXPECT_NE(usage.find("Work dir"), std::string::npos) << usage;
    EXPECT_NE(usage.find("--version"), std::string::npos) << usage;
  }
}

// The version is the project's, as the build and the package carry it, and
// asking for it touches no file.
TEST_F(StartupTest, VersionPrintsTheBuildVersionAndExitsZero) {
  for (const char* opt : {"-v", "--version", "-version"}) {
    SCOPED_TRACE(opt);
    // A work dir is named as well, to show that even then no configuration is created there.
    EXPECT_EQ(run({opt, "-c", work().string()}), 0);
    // Exact match: the name, one space, the build's version and one newline, with nothing else on
    // stdout.
    EXPECT_EQ(ReadFile(out()), std::string("tavrel ") + TAVREL_VERSION + "\n");
    EXPECT_EQ(ReadFile(err()), "");
    EXPECT_FALSE(fs::exists(live()));
  }
}

TEST_F(StartupTest, RejectedCommandLineExitsTwo) {
  // Unknown short and long options, -c without its value, and the help and version options given a
  // value.
  const std::vector<std::vector<std::string>> cases = {{"-x"}, {"-c"}, {"--bogus=1"}, {"-h=1"}, {"-v=1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    // Exit status 2 in each case. The usage then goes to stderr rather than stdout.
    EXPECT_EQ(run(args), 2);
    const std::string text = ReadFile(err());
    EXPECT_NE(text.find("Work dir"), std::string::npos) << text;
    // Only the first two characters are searched: "--bogus=1" gives "--" and "-h=1" gives "-h".
    EXPECT_NE(text.find(args[0].substr(0, 2)), std::string::npos) << text;  // the parser's error names it
    EXPECT_EQ(ReadFile(out()), "");
    // A rejected command line never reaches the configuration step.
    EXPECT_FALSE(fs::exists(live()));
  }
}

TEST_F(StartupTest, AcceptsEveryFormOfTheWorkDirOption) {
  // One live configuration serves every form, since each run only has to reach the banner.
  write(live(), configJson());
  const std::string dir = work().string();
  // A separate value, a value after "=", a double dash, a value glued to the option, and trailing
  // arguments after the value. Those trailing arguments must not be read as options, since "-x"
  // alone exits 2.
  const std::vector<std::vector<std::string>> cases = {
      {"-c", dir}, {"-c=" + dir}, {"--c", dir}, {"--c=" + dir}, {"-c" + dir}, {"-c", dir, "ignored", "-x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    ASSERT_TRUE(start(args));
    EXPECT_TRUE(waitForErr(kBanner)) << ReadFile(err());
    EXPECT_TRUE(proc_.Running());
    // stdout carries only this one line, with two spaces after "Work dir" and the path exactly as
    // given.
    EXPECT_EQ(ReadFile(out()), "<main> Work dir  " + dir + "\n");
    // The same proc_ is used again in the next iteration, so this run must be stopped first.
    proc_.Stop();
  }
}

TEST_F(StartupTest, WithoutADirectoryUsesTheCurrentOne) {
  write(live(), configJson());
  // No arguments at all, and an empty -c value, both fall back to the working directory, which is
  // set here to the work dir.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-c", ""}}) {
    SCOPED_TRACE(args.size());
    ASSERT_TRUE(start(args, work()));
    EXPECT_TRUE(waitForErr(kBanner)) << ReadFile(err());
    // Without a directory, nothing at all is printed on stdout.
    EXPECT_EQ(ReadFile(out()), "");
    proc_.Stop();
  }
}

TEST_F(StartupTest, FirstStartCreatesTheConfigurationOwnerOnly) {
  const std::string defaults = configJson();
  // The first start copies this defaults file to the live path.
  write(work() / "defaults" / "config.json", defaults);
  ::chmod((work() / "defaults" / "config.json").c_str(), 0644);
  ASSERT_TRUE(start({"-c", work().string()}));
  ASSERT_TRUE(waitForErr(kBanner)) << ReadFile(err());
  const std::string text = ReadFile(err());
  const size_t copied = text.find("Config file doesn't exist.Loading default config");
  ASSERT_NE(copied, std::string::npos) << text;
  // The copy message must come before the banner: copying happens before loading.
  EXPECT_LT(copied, text.find(kBanner));
  // The live file is a byte-for-byte copy of the defaults.
  EXPECT_EQ(ReadFile(live()), defaults);
  struct stat st {};
  ASSERT_EQ(::stat(live().c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StartupTest, MissingDefaultsStopWithCantCopy) {
  // The work dir holds no defaults, so the copy must fail and the process must end on its own.
  const auto status = run({"-c", work().string()});
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  const std::string prefix = "<main> Work dir  " + work().string() + "\n";
  const std::string text = ReadFile(out());
  // rfind(prefix, 0) == 0 checks that stdout begins with the work dir line.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const std::string reason = text.substr(prefix.size());
  EXPECT_NE(reason.find("defaults/config.json"), std::string::npos) << reason;
  // The reason is printed without a line end.
  EXPECT_NE(reason.back(), '\n');
  EXPECT_NE(ReadFile(err()).find("Can't copy config file.\n"), std::string::npos) << ReadFile(err());
  EXPECT_EQ(ReadFile(err()).find(kBanner), std::string::npos);
}

TEST_F(StartupTest, UnloadableConfigurationStopsWithCantLoad) {
  // A level given as a number, and JSON cut off after a comma. The live file exists in both cases,
  // so both must fail at loading, not at copying.
  const std::pair<const char*, std::string> cases[] = {
      {"number as level", R"({"log_level":5,"log_file":""})"},
      {"malformed", R"({"log_level":"info",)"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The same live path is overwritten for each case.
    write(live(), text);
    const auto status = run({"-c=" + work().string()});
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const std::string stdoutText = ReadFile(out());
    const std::string prefix = "<main> Work dir  " + work().string() + "\n";
    ASSERT_EQ(stdoutText.rfind(prefix, 0), 0u);
    EXPECT_GT(stdoutText.size(), prefix.size());  // the reason follows, without a line end
    EXPECT_NE(stdoutText.back(), '\n');
    // stderr holds this single line and no banner.
    EXPECT_EQ(ReadFile(err()), "Can't load config file.\n");
  }
}

TEST_F(StartupTest, ConfiguredLogFileReceivesTheBanner) {
  // The logs subdirectory is not made by the test.
  const fs::path logFile = work() / "logs" / "tavrel.log";
  // The extra members name that file and ask for JSON lines.
  write(live(), configJson(R"("log_file":")" + logFile.string() + R"(","log_format":"json")"));
  ASSERT_TRUE(start({"-c", work().string()}));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(logFile).find(kBanner) != std::string::npos; }, kBound));
  // The file must begin with a JSON object whose first members are level and then msg, holding the
  // banner. So the banner is the first line written to the file.
  EXPECT_EQ(ReadFile(logFile).rfind(std::string(R"({"level":"info","msg":")") + kBanner, 0), 0u) << ReadFile(logFile);
  // With a log file configured, the banner does not also go to stderr.
  EXPECT_EQ(ReadFile(err()).find(kBanner), std::string::npos);
}

TEST_F(StartupTest, InitialStatesFollowTheStoredGatewaySettings) {
  struct Case {
    const char* name;
    std::string gateway;
    std::vector<std::string> wantInOrder;
    bool wantNotConfiguredLine;
  };
  // With an address and a key, the state goes from STARTING to RUNNING. An empty key gives
  // NOT_CONFIGURED and the waiting line instead.
  const Case cases[] = {
      {"address and key",
       R"("conbee_url":"127.0.0.1:1","conbee_api_key":"K")",
       {kBanner, "<sysEvt> New system state = STARTING", "<sysEvt> New system state = RUNNING"},
       false},
      {"key missing",
       R"("conbee_url":"127.0.0.1:1","conbee_api_key":"")",
       {kBanner, "<sysEvt> New system state = STARTING", "<sysEvt> New system state = NOT_CONFIGURED",
        "<main> Application is not configured.Waiting for configurations "},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(live(), configJson(R"("log_file":"",)" + c.gateway));
    ASSERT_TRUE(start({"-c", work().string()}));
    // Waiting for the last expected line is enough: the order check below then scans text that is
    // complete up to that line.
    ASSERT_TRUE(waitForErr(c.wantInOrder.back())) << ReadFile(err());
    const std::string text = ReadFile(err());
    // Each search starts just past the previous match. The lines must appear in the listed order,
    // though other lines may lie between them.
    size_t pos = 0;
    for (const auto& line : c.wantInOrder) {
      const size_t at = text.find(line, pos);
      ASSERT_NE(at, std::string::npos) << line << "\n" << text;
      pos = at + line.size();
    }
    // This is checked on its own so that it also covers the first case, whose ordered lines do not
    // mention it.
    EXPECT_EQ(text.find("Application is not configured") != std::string::npos, c.wantNotConfiguredLine);
    proc_.Stop();
  }
}

}  // namespace
