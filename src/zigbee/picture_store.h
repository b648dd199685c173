// The picture of the house kept across the adapter's own restarts (a
// package upgrade, the watchdog, a power cut): a file in the data directory
// beside the configuration, written atomically with mode 0600, at most once
// per write interval while the picture changes and once more at a clean
// stop, and read back at start so that the first stream of the next run
// reports what changed while the adapter was down.
//
// The file's codec is pure (EncodePicture, DecodePicture). PictureStore is
// shared: the gateway event router marks changes on its event-loop task and
// lends its picture through the source, the command router's task starts a
// new file, the stop-signal task flushes, and the store's own writer task
// writes. mu guards everything but the changed flag and is taken before the
// router's picture lock (inside the source), never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "utils/error.h"
#include "zigbee/house_picture.h"

namespace tavrel::zigbee {

// The file's layout; a file of any other version is not read.
inline constexpr int kPictureFormatVersion = 1;

// What a picture file holds.
struct KeptPicture {
  std::string Gateway;  // the gateway address the picture was read from
  HousePicture Picture;
};

// The file's text: compact JSON with "format_version", "gateway" and
// "devices", each device with its key and every field of DevicePicture.
[[nodiscard]] std::pair<std::string, Status> EncodePicture(const KeptPicture& kept);
// Reads a file's text into out. Errors: malformed JSON or a member of the
// wrong type ("picture: ..."), or another format version.
[[nodiscard]] Status DecodePicture(std::string_view text, KeptPicture& out);

// data/house-picture.json beside the configuration file at configPath.
std::string PicturePathBeside(const std::string& configPath);

class PictureStore {
 public:
  // The router's picture as it is now; none before it was first read.
  using Source = std::function<std::optional<HousePicture>()>;

  static constexpr std::chrono::milliseconds kWriteInterval{std::chrono::minutes(1)};

  // gateway: the configured gateway address; empty while none is, and then
  // nothing is read or written. Starts the writer task.
  PictureStore(std::string path, std::string gateway, std::chrono::milliseconds writeInterval = kWriteInterval);
  // Ends the writer task without a last write (Flush is the clean stop's).
  ~PictureStore();
  PictureStore(const PictureStore&) = delete;
  PictureStore& operator=(const PictureStore&) = delete;

  // The picture an earlier run kept for this gateway. None at the very
  // first start (no file) and none, with a warning saying why, for a file
  // that is unreadable, corrupt, of another version or of another gateway.
  std::optional<HousePicture> Load();

  // Where the picture is taken from when it is written; empty to detach
  // (returns once no write uses the old source).
  void SetSource(Source source);
  // The picture may have changed: it is written within the write interval.
  // Cheap enough for every event.
  void MarkChanged();
  // Writes a changed picture now: the clean stop's last write.
  void Flush();
  // The gateway changed (another address, or none after a disconnect): the
  // file is removed, and what is written from now on is for this gateway.
  void StartNewFile(std::string newGateway);

  const std::string& Path() const { return path; }
  // Files written by this store so far.
  int Writes() const;

 private:
  void run();
  // Under mu: takes the picture from the source and replaces the file when
  // it differs from the one written last.
  void writeLocked();

  const std::string path;
  const std::chrono::milliseconds writeInterval;
  std::atomic<bool> changed{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string gateway;
  Source source;
  // A hash of the text in the file now: a whole house's second copy would
  // cost as much memory as the picture itself.
  std::optional<std::size_t> writtenHash;
  std::optional<std::chrono::steady_clock::time_point> lastWrite;
  int writes = 0;
  bool stopping = false;
  std::thread writer;  // last: starts once the rest is made
};

}  // namespace tavrel::zigbee
