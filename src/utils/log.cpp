// Placeholder logger: text lines on standard error. Replaced by the real
// formats and rotating writer.
#include "utils/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tavrel::log {
namespace {
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::mutex gMu;
}  // namespace

std::optional<Level> ParseLevel(std::string_view) { return std::nullopt; }
std::string_view LevelName(Level) { return "info"; }
void SetupLog(const std::string&, const std::string&, const std::string&) {}
void SetLevel(Level level) { gLevel.store(static_cast<int>(level)); }
Level CurrentLevel() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }
void Write(Level, std::string_view message) {
  std::lock_guard lk(gMu);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}
}  // namespace tavrel::log
