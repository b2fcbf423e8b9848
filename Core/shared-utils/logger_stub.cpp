// Temporary logger backend: prints WARN and above to standard error until the
// file logger lands. Replaced by logger.cpp.
#include <cstdio>
#include <ctime>

#include "Core/shared-utils/logger.h"

namespace Vantorix {

struct Logger::State {
  std::atomic<int> global_level{LogLevel::INFO};
};

Logger::Logger() : state_(std::make_unique<State>()) {}
Logger::~Logger() = default;
Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}
// The category is ignored here, so one global level decides for all. With the default INFO (2),
// levels 2 to 5 pass and OFF (6) does not.
bool Logger::ShouldLog(int, int level) const noexcept {
  return level < LogLevel::OFF && level >= state_->global_level.load(std::memory_order_relaxed);
}
void Logger::Log(int category, int level, std::string_view message, const std::source_location& location) {
  // The second test sets a floor of WARN: an INFO record passes ShouldLog but prints nothing, and
  // lowering the global level does not change that.
  if (!ShouldLog(category, level) || level < LogLevel::WARN) return;
  // The length is passed along because a string_view need not end in a null character.
  std::fprintf(stderr, "[%d] [%d] %.*s\n", level, category, static_cast<int>(message.size()), message.data());
}
// From here on the setters other than SetGlobalLevel accept their arguments and keep nothing.
void Logger::SetLogDirectory(const std::filesystem::path&) {}
void Logger::SetApplicationName(std::string_view) {}
void Logger::SetGlobalLevel(int level) noexcept { state_->global_level = level; }
int Logger::GetGlobalLevel() const noexcept { return state_->global_level; }
void Logger::SetCategoryLevel(int, std::optional<int>) noexcept {}
void Logger::ResetCategoryLevels() noexcept {}
void Logger::SetConsoleEnabled(bool) {}
void Logger::SetFileLoggingEnabled(bool) {}
bool Logger::IsFileLoggingEnabled() const { return false; }
void Logger::SetRotationLimits(std::uint64_t, std::uint64_t) {}
std::filesystem::path Logger::GetLogDirectory() { return {}; }
void Logger::ReportToEventLog(int, std::string_view) {}
std::string FormatLocalTimestamp() { return {}; }

}  // namespace Vantorix
