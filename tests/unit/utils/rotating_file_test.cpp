// The size-rotating log file writer on a real temporary directory, with a
// small size limit and a controlled clock for the rotated names.
#include "utils/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "process.h"

namespace tavrel::log {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;

// 2020-05-01 08:20:30.123 UTC.
const auto kT0 = std::chrono::system_clock::from_time_t(1588321230) + std::chrono::milliseconds(123);

// BackupName inserts a dash and the UTC time, with dashes in the clock part and three-digit
// millis, before the last extension of the final path component. Without such an extension the
// time goes at the end.
TEST(RotatingFileNameTest, InsertsTheUtcTimeBeforeTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/log/tavrel.log", "/var/log/tavrel-2020-05-01T08-20-30.123.log"},
      {"tavrel.log", "tavrel-2020-05-01T08-20-30.123.log"},
      {"/logs/noext", "/logs/noext-2020-05-01T08-20-30.123"},
      {"/a.d/file", "/a.d/file-2020-05-01T08-20-30.123"},  // a dot in a directory is no extension
      {"/x/a.tar.gz", "/x/a.tar-2020-05-01T08-20-30.123.gz"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(RotatingFile::BackupName(path, kT0), want) << path;
  // A whole second still gets ".000".
  EXPECT_EQ(RotatingFile::BackupName("a.log", std::chrono::system_clock::from_time_t(1588321230)),
            "a-2020-05-01T08-20-30.000.log");
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // A clock that moves one second on at every rotation.
  RotatingFile::Clock steppingClock() {
    // Each call returns kT0 plus one more second than the call before, and rotations read the
    // clock once each. The first rotation is therefore named 30.123, the second 31.123, and so on.
    return [this] { return kT0 + std::chrono::seconds(ticks_++); };
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(logDir())) out.insert(e.path().filename().string());
    return out;
  }
  // Two levels below the temporary directory, so the first write must create both of them.
  fs::path logDir() const { return dir_.Path() / "deep" / "logs"; }
  std::string logPath() const { return (logDir() / "app.log").string(); }

  tavrel::testing::TempDir dir_;
  int ticks_ = 0;
};

// Constructing touches nothing on disk. The first write creates the directories and a file with
// mode 0600, and a second writer on the same path appends instead of truncating.
TEST_F(RotatingFileTest, OpensOnFirstWriteCreatingDirectoriesAndAppends) {
  {
    RotatingFile f(logPath(), 100);
    EXPECT_FALSE(fs::exists(logDir()));  // nothing happens before the first write
    ASSERT_TRUE(f.Write("one\n").ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RotatingFile again(logPath(), 100);
  ASSERT_TRUE(again.Write("two\n").ok());
  EXPECT_EQ(ReadFile(logPath()), "one\ntwo\n");
}

// After a and b the file holds exactly 100 bytes. Before c, a+b is moved to 30.123; before d, c
// goes to 31.123; before e, d goes to 32.123, and with two kept the a+b backup at 30.123 is
// deleted.
TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimitAndKeepsTwo) {
  RotatingFile f(logPath(), 100, 2, steppingClock());
  const std::string a(60, 'a'), b(40, 'b'), c(41, 'c'), d(70, 'd'), e(90, 'e');
  ASSERT_TRUE(f.Write(a).ok());
  ASSERT_TRUE(f.Write(b).ok());  // exactly at the limit: no rotation
  EXPECT_EQ(names(), std::set<std::string>{"app.log"});
  ASSERT_TRUE(f.Write(c).ok());  // first rotation
  ASSERT_TRUE(f.Write(d).ok());  // second
  ASSERT_TRUE(f.Write(e).ok());  // third: the oldest rotated file is deleted
  EXPECT_EQ(names(),
            (std::set<std::string>{"app.log", "app-2020-05-01T08-20-31.123.log", "app-2020-05-01T08-20-32.123.log"}));
  EXPECT_EQ(ReadFile(logDir() / "app-2020-05-01T08-20-31.123.log"), c);
  EXPECT_EQ(ReadFile(logDir() / "app-2020-05-01T08-20-32.123.log"), d);
  EXPECT_EQ(ReadFile(logPath()), e);
}

// The existing 90 bytes plus the 20 new ones would pass 100, so the old content is moved aside at
// once, taking the first clock tick, 30.123.
TEST_F(RotatingFileTest, RotatesAnExistingFullFileOnOpen) {
  fs::create_directories(logDir());
  std::ofstream(logPath()) << std::string(90, 'o');
  RotatingFile f(logPath(), 100, 2, steppingClock());
  ASSERT_TRUE(f.Write(std::string(20, 'n')).ok());
  EXPECT_EQ(ReadFile(logDir() / "app-2020-05-01T08-20-30.123.log"), std::string(90, 'o'));
  EXPECT_EQ(ReadFile(logPath()), std::string(20, 'n'));
}

// An oversized write fails with a message giving both sizes and writes nothing. The following 95
// bytes bring the file to exactly 100, which is still within the limit.
TEST_F(RotatingFileTest, RefusesAWriteLargerThanTheLimit) {
  RotatingFile f(logPath(), 100);
  ASSERT_TRUE(f.Write("kept\n").ok());
  const Status err = f.Write(std::string(101, 'x'));
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().text, "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(ReadFile(logPath()), "kept\n");
  EXPECT_TRUE(f.Write(std::string(95, 'y')).ok());  // still usable afterwards
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondDoNotOverwriteEachOther) {
  // The clock never moves, and with a keep count of 0 all three backups stay.
  RotatingFile f(logPath(), 10, 0, [] { return kT0; });
  // Each 10-byte write fills the limit, so b, c and d each force a rotation. The repeated instant
  // gets its millis raised by one per rotation: .123, .124, .125.
  for (char ch : std::string("abcd")) ASSERT_TRUE(f.Write(std::string(10, ch)).ok());
  EXPECT_EQ(names(), (std::set<std::string>{"app.log", "app-2020-05-01T08-20-30.123.log",
                                            "app-2020-05-01T08-20-30.124.log", "app-2020-05-01T08-20-30.125.log"}));
  EXPECT_EQ(ReadFile(logDir() / "app-2020-05-01T08-20-30.123.log"), std::string(10, 'a'));
  EXPECT_EQ(ReadFile(logDir() / "app-2020-05-01T08-20-30.125.log"), std::string(10, 'c'));
}

TEST_F(RotatingFileTest, CleanupLeavesFilesThatAreNotRotatedCopies) {
  fs::create_directories(logDir());
  // None of these matches the pattern of app, a dash, a timestamp and .log: they differ in prefix,
  // middle, extension or suffix, so cleanup must leave them alone.
  const char* others[] = {"app-notes.log", "other-2019-01-01T00-00-00.000.log", "app-2019-01-01T00-00-00.000.txt",
                          "app-2019-01-01T00-00-00.000.log.bak"};
  for (const char* n : others) std::ofstream(logDir() / n) << "keep";
  std::ofstream(logDir() / "app-2019-01-01T00-00-00.000.log") << "oldest";
  RotatingFile f(logPath(), 10, 1, steppingClock());
  // Writing b rotates a into 30.123, which leaves two matching backups. With one kept, the 2019
  // file is removed.
  for (char ch : std::string("ab")) ASSERT_TRUE(f.Write(std::string(10, ch)).ok());
  const auto got = names();
  for (const char* n : others) EXPECT_TRUE(got.count(n)) << n;
  EXPECT_FALSE(got.count("app-2019-01-01T00-00-00.000.log"));  // beyond the one kept
  EXPECT_TRUE(got.count("app-2020-05-01T08-20-30.123.log"));
}

TEST_F(RotatingFileTest, ReportsADirectoryThatCannotBeCreated) {
  // A regular file sits where the "deep" directory should go, so creating the log directory fails
  // and Write reports it.
  std::ofstream(dir_.Path() / "deep") << "a file where a directory should be";
  RotatingFile f(logPath(), 100);
  EXPECT_TRUE(f.Write("x").failed());
}

}  // namespace
}  // namespace tavrel::log
