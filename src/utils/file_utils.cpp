// File helpers on plain POSIX calls; error texts name the operation and the path.
#include "utils/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrel::utils {
namespace {

// Closes fd on scope exit; a close error is of no use to the caller.
struct FdCloser {
  int fd;
  ~FdCloser() {
    // A negative fd was never opened, so it is not closed.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status ErrnoError(std::string_view what, int err) {
  return Fail(std::string(what) + ": " + std::strerror(err));
}

Status ErrnoError(std::string_view op, std::string_view path, int err) {
  return ErrnoError(std::string(op) + " " + std::string(path), err);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, and any failure, whatever its errno, reads as absent.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::pair<std::string, Status> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Returned before the closer exists, since there is no descriptor to close.
  if (fd < 0) return {std::string(), ErrnoError("open", path, errno)};
  FdCloser closer{fd};
  std::string data;
  char buf[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried. A read of 0 bytes is the end of the file.
      if (errno == EINTR) continue;
      return {std::string(), ErrnoError("read", path, errno)};
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return {std::move(data), Status::Ok()};
}

Status CopyFile(const std::string& src, const std::string& dst) {
  struct stat st {};
  // A symbolic link to a regular file passes, since stat follows links.
  if (::stat(src.c_str(), &st) != 0) return ErrnoError("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return Fail(src + " is not a regular file");

  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", src, errno);
  FdCloser inCloser{in};
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // inCloser already owns the source, so this return still closes it.
  if (out < 0) return ErrnoError("open", dst, errno);
  FdCloser outCloser{out};

  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", src, errno);
    }
    // write may take fewer bytes than asked. done advances by what it took, and an EINTR retries
    // the same slice.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", dst, errno);
      }
      done += w;
    }
  }
  return Status::Ok();
}

Status ReplaceFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp fills in the X's with a unique name. Because the file sits in the same directory as
  // path, the rename below stays on one filesystem.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  // The error names the target path, not the temporary one.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoError(op, path, err);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A partial write drops only the bytes written and loops for the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Flushes the data to disk before the rename makes it visible under path.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // fail is not used here, because the descriptor must not be closed a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("close", path, err);
  }
  // rename replaces path in one step. If it fails, the old file stays as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename", path, err);
  }
  return Status::Ok();
}

}  // namespace tavrel::utils
