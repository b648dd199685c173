// Size-rotating log file writer: plain POSIX writes, no buffering, so a line
// is on disk (in the page cache) once Write returns, also if the process
// exits right after.
#include "utils/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "utils/file_utils.h"
#include "utils/time_format.h"

namespace tavrel::log {
namespace {

namespace fs = std::filesystem;

// Length of "2020-05-01T08-20-30.123".
constexpr size_t kStampLength = 23;

// Directory part, base name without extension, and extension (from the last
// dot of the base name on, dot included) of path.
struct NameParts {
  std::string dir;
  std::string stem;
  std::string ext;
};

NameParts splitName(const std::string& path) {
  NameParts p;
  const size_t slash = path.rfind('/');
  std::string base = path;
  if (slash != std::string::npos) {
    p.dir = path.substr(0, slash + 1);
    base = path.substr(slash + 1);
  }
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    p.stem = base;
  } else {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  }
  return p;
}

std::string stamp(std::chrono::system_clock::time_point t) {
  const utils::DateTime dt = utils::ToDateTime(t, std::chrono::seconds(0));
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", dt.millis);
  return utils::FormatDateTime(dt, 'T', '-') + millis;
}

bool isStamp(std::string_view s) {
  if (s.size() != kStampLength) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, int64_t maxSize, int maxBackups, Clock clock)
    : path_(std::move(path)), maxSize_(maxSize), maxBackups_(maxBackups), clock_(std::move(clock)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  const NameParts p = splitName(path);
  return p.dir + p.stem + "-" + stamp(t) + p.ext;
}

Status RotatingFile::Write(std::string_view data) {
  const auto len = static_cast<int64_t>(data.size());
  if (len > maxSize_) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "write length %lld exceeds maximum file size %lld", static_cast<long long>(len),
                  static_cast<long long>(maxSize_));
    return Fail(buf);
  }
  if (fd_ < 0) {
    if (Status s = openExistingOrNew(data.size()); s.failed()) return s;
  } else if (size_ + len > maxSize_) {
    ::close(fd_);
    fd_ = -1;
    if (Status s = openNew(); s.failed()) return s;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::ErrnoError("write " + path_, errno);
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status RotatingFile::openExistingOrNew(size_t writeLen) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return utils::ErrnoError("error getting log file info: stat " + path_, errno);
  }
  if (st.st_size + static_cast<int64_t>(writeLen) > maxSize_) return openNew();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // start a fresh file rather than stop logging
  fd_ = fd;
  size_ = st.st_size;
  return Status::Ok();
}

// Moves an existing file aside under its rotated name and creates a new one.
Status RotatingFile::openNew() {
  const fs::path parent = fs::path(path_).parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return Fail("can't make directories for new logfile: " + ec.message());
  }
  bool rotated = false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // Two rotations within one millisecond would share a name; move the
    // stamp on rather than overwrite the earlier rotated file.
    auto t = clock_();
    std::string backup = BackupName(path_, t);
    for (int i = 0; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(path_, t);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) return utils::ErrnoError("can't rename log file", errno);
    rotated = true;
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return utils::ErrnoError("can't open new logfile", errno);
  fd_ = fd;
  size_ = 0;
  if (rotated) removeOldBackups();
  return Status::Ok();
}

// Deletes the oldest rotated files beyond the backup count. Rotated names
// sort by time because the stamp has a fixed width.
void RotatingFile::removeOldBackups() {
  if (maxBackups_ <= 0) return;
  const NameParts p = splitName(path_);
  const fs::path dir = p.dir.empty() ? fs::path(".") : fs::path(p.dir);
  const std::string prefix = p.stem + "-";
  std::vector<std::string> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kStampLength + p.ext.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - p.ext.size(), p.ext.size(), p.ext) != 0) continue;
    if (!isStamp(std::string_view(name).substr(prefix.size(), kStampLength))) continue;
    backups.push_back(name);
  }
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(maxBackups_); i < backups.size(); ++i) {
    fs::remove(dir / backups[i], ec);
  }
}

RotatingFileSink::RotatingFileSink(std::string path, int64_t maxSize, int maxBackups)
    : file_(std::move(path), maxSize, maxBackups) {}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  if (const Status s = file_.Write(std::string_view(buf.data(), buf.size())); s.failed()) {
    std::fprintf(stderr, "Failed to write to log, %s\n", s.error().text.c_str());
  }
}

}  // namespace tavrel::log
