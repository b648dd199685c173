// The size-rotating log file writer and the spdlog sink around it.
//
// RotatingFile opens its file on the first write (appending, creating the
// missing directories), and before a write that would make the file larger
// than the limit renames it to "<name>-<UTC time>.<ext>" (time as
// 2020-05-01T08-20-30.123) and starts a new one, keeping the newest rotated
// files up to the backup count.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace tavrel::log {

// Not thread-safe: RotatingFileSink calls it under the sink's lock.
class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr int64_t kMaxSize = 5 * 1024 * 1024;
  static constexpr int kMaxBackups = 2;

  // maxBackups 0 keeps every rotated file. The clock names rotated files.
  explicit RotatingFile(
      std::string path, int64_t maxSize = kMaxSize, int maxBackups = kMaxBackups,
      Clock clock = [] { return std::chrono::system_clock::now(); });
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes data whole, rotating first when needed. A write larger than the
  // limit is refused.
  Status Write(std::string_view data);

  // The rotated name of path for the rotation time t.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  Status openExistingOrNew(size_t writeLen);
  Status openNew();
  void removeOldBackups();

  std::string path_;
  int64_t maxSize_;
  int maxBackups_;
  Clock clock_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// A spdlog sink writing each formatted message to a RotatingFile. A failed
// write is reported on standard error; the line is lost.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::string path, int64_t maxSize = RotatingFile::kMaxSize,
                            int maxBackups = RotatingFile::kMaxBackups);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  RotatingFile file_;
};

}  // namespace tavrel::log
