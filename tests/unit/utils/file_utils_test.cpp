// FileExists, ReadWholeFile and CopyFile on real files, directories, links and pipes.
#include "utils/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "process.h"

namespace tavrel::utils {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;

// Each test gets a fresh temporary directory. path joins a name onto it, and write creates or
// replaces that file in binary mode, so embedded NUL bytes reach the disk unchanged.
class FileUtilsTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_.Path() / name).string(); }
  void write(const char* name, const std::string& data) const { std::ofstream(path(name), std::ios::binary) << data; }
  tavrel::testing::TempDir dir_;
};

// FileExists is true for whatever resolves to a non-directory: a regular file, a link followed to
// one, or a FIFO. It is false for directories, dangling links and absent names.
TEST_F(FileUtilsTest, FileExistsOnlyForNonDirectories) {
  write("file", "x");
  fs::create_directory(path("dir"));
  fs::create_symlink(path("file"), path("link"));
  fs::create_symlink(path("missing"), path("dangling"));
  ::mkfifo(path("fifo").c_str(), 0600);
  const std::pair<const char*, bool> cases[] = {
      {"file", true}, {"dir", false}, {"link", true}, {"dangling", false}, {"missing", false}, {"fifo", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(FileExists(path(name)), want) << name;
  EXPECT_FALSE(FileExists(path("file") + "/below"));  // not a directory: cannot be examined
}

// The 100 KiB file starts with a NUL and ends with 'y', so a read that stopped at the first zero
// byte or lost its last chunk would not match.
TEST_F(FileUtilsTest, ReadsAWholeFileOrNamesTheFailedStep) {
  std::string big(100 * 1024, 'x');
  big[0] = '\0';
  big.back() = 'y';
  write("big", big);
  auto [text, err] = ReadWholeFile(path("big"));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(text, big);

  // A failure text is the step name, the path and the system message, and the returned text stays
  // empty.
  auto [none, openErr] = ReadWholeFile(path("missing"));
  ASSERT_TRUE(openErr.failed());
  EXPECT_EQ(openErr.error().text, "open " + path("missing") + ": No such file or directory");
  EXPECT_TRUE(none.empty());

  // Opening a directory succeeds, so the failure only appears at the read step, which is why this
  // text starts with "read" rather than "open".
  fs::create_directory(path("dir"));
  auto [dirText, readErr] = ReadWholeFile(path("dir"));
  ASSERT_TRUE(readErr.failed());
  EXPECT_EQ(readErr.error().text, "read " + path("dir") + ": Is a directory");
  EXPECT_TRUE(dirText.empty());
}

// The destination starts 100000 bytes longer than the source, so without truncation a tail of 'z'
// bytes would survive. Multiplying by 7 and casting to char walks through every byte value.
TEST_F(FileUtilsTest, CopiesAllBytesAndTruncatesTheDestination) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
  write("src", data);
  write("dst", std::string(300000, 'z'));
  ASSERT_TRUE(CopyFile(path("src"), path("dst")).ok());
  EXPECT_EQ(ReadFile(path("dst")), data);
}

TEST_F(FileUtilsTest, CreatesTheDestinationWithTheUmask) {
  write("src", "abc");
  const mode_t old = ::umask(027);
  // The umask is restored before any assertion, so a failed check cannot leave it changed for
  // later tests.
  const Status err = CopyFile(path("src"), path("new"));
  ::umask(old);
  ASSERT_TRUE(err.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  // With umask 027 the group write bit and every bit for others are cleared, which leaves 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileUtilsTest, FollowsASymbolicLinkToARegularFile) {
  write("src", "linked");
  fs::create_symlink(path("src"), path("link"));
  ASSERT_TRUE(CopyFile(path("link"), path("dst")).ok());
  EXPECT_EQ(ReadFile(path("dst")), "linked");
}

// The directory, the FIFO and the link to a directory are all refused with a message naming the
// path as given, not the link target. No destination appears, so this check runs before the
// destination is opened.
TEST_F(FileUtilsTest, RefusesSourcesThatAreNotRegularFiles) {
  fs::create_directory(path("dir"));
  ::mkfifo(path("fifo").c_str(), 0600);
  fs::create_symlink(path("dir"), path("dirlink"));
  for (const char* name : {"dir", "fifo", "dirlink"}) {
    const Status err = CopyFile(path(name), path("dst"));
    ASSERT_TRUE(err.failed()) << name;
    EXPECT_EQ(err.error().text, path(name) + " is not a regular file");
  }
  EXPECT_FALSE(fs::exists(path("dst")));
}

TEST_F(FileUtilsTest, ReportsMissingSourceAndUncreatableDestination) {
  // The error names the missing source, and the destination is not created.
  const Status missing = CopyFile(path("nope"), path("dst"));
  ASSERT_TRUE(missing.failed());
  EXPECT_NE(missing.error().text.find(path("nope")), std::string::npos);
  EXPECT_FALSE(fs::exists(path("dst")));

  write("src", "abc");
  fs::create_directory(path("dir"));
  // A destination whose parent is missing and a destination that is an existing directory both
  // fail.
  EXPECT_TRUE(CopyFile(path("src"), path("no-such-dir") + "/dst").failed());
  EXPECT_TRUE(CopyFile(path("src"), path("dir")).failed());  // a directory in the way
}

}  // namespace
}  // namespace tavrel::utils
