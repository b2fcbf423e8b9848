#pragma once
// The process-wide logger: eight category files, levels, rotation into
// log/archived, console mirror and warnings to the system log.
//
// Thread safety: every member may be called from any thread. Levels are
// atomics; SetLogDirectory swaps the whole set of sinks, and a writer still
// holding the old set finishes into the old file. The level test of Log takes
// no lock and allocates nothing. The logger never throws to its callers.
// A record is in its file whole or not at all; a record the file cannot take
// (no folder, open or write failure, back-off) goes to standard error instead
// unless the console mirror already showed it.
// Messages: a leading "[FormatLocalTimestamp()]" stamp is removed, CR and LF
// are written as \r and \n (one record per line), invalid UTF-8 becomes U+FFFD.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/local_time.h"

namespace Vantorix {

// Plain integers: callers pass the number.
namespace LogLevel {
inline constexpr int TRACE = 0;
inline constexpr int DEBUG = 1;
inline constexpr int INFO = 2;
inline constexpr int WARN = 3;
inline constexpr int ERROR = 4;
inline constexpr int FATAL = 5;
inline constexpr int OFF = 6;
}  // namespace LogLevel

enum LogCategory : int {
  SERVICE_MAIN = 0,
  SERVICE_ENGINE = 1,
  CHE_ENGINE = 2,  // not CHE: that name is the engine's namespace, Vantorix::CHE
  DATABASE = 3,
  SENSORS = 4,
  HTTP_SERVER = 5,
  GRPC_SERVER = 6,
  NETWORK = 7,
};
inline constexpr int kLogCategoryCount = 8;

// Event-log report types (the syslog priority is derived from them).
inline constexpr int EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr int EVENTLOG_WARNING_TYPE = 0x0002;

class LogSink;

class Logger {
 public:
  static Logger& GetInstance();

  void Log(int category, int level, std::string_view message,
           const std::source_location& location = std::source_location::current());

  // For crash handlers: Log, but only when none of the locks the record needs
  // is held at this moment (by another thread or by a crash inside the logger
  // on this one); otherwise nothing is written and the answer is false. Never
  // waits for a lock held elsewhere, never throws.
  bool TryLog(int category, int level, std::string_view message) noexcept;

  // True when a record of this category and level would pass the level test.
  bool ShouldLog(int category, int level) const noexcept;

  void SetLogDirectory(const std::filesystem::path& root);
  void SetApplicationName(std::string_view name);
  void SetGlobalLevel(int level) noexcept;
  int GetGlobalLevel() const noexcept;
  void SetCategoryLevel(int category, std::optional<int> level) noexcept;
  void ResetCategoryLevels() noexcept;
  void SetConsoleEnabled(bool enabled);
  void SetFileLoggingEnabled(bool enabled);
  bool IsFileLoggingEnabled() const;
  void SetRotationLimits(std::uint64_t max_file_bytes, std::uint64_t max_archives);
  std::filesystem::path GetLogDirectory();
  void ReportToEventLog(int event_type, std::string_view message);

  // Tests: the clock that times the 10-second back-off of a failing file
  // (nullptr: the system clock). The clock must outlive its use here.
  static void SetClockForTesting(const Clock* clock);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  struct State;  // defined with the implementation

 private:
  Logger();
  void EnsureInitialized();
  std::unique_ptr<State> state_;
};

// Free forwarders used by main and StartServices.
void SetLogDirectory(const std::filesystem::path& root);
void SetApplicationName(std::string_view name);
void SetGlobalLevel(int level);
void SetCategoryLevel(int category, std::optional<int> level);
void ResetCategoryLevels();
void SetConsoleEnabled(bool enabled);
void SetFileLoggingEnabled(bool enabled);
void SetRotationLimits(std::uint64_t max_file_bytes, std::uint64_t max_archives);

namespace detail {
template <typename... Args>
void LogFormatted(int category, int level, const std::source_location& location, fmt::format_string<Args...> format,
                  Args&&... args) {
  Logger& logger = Logger::GetInstance();
  if (!logger.ShouldLog(category, level)) return;
  try {
    logger.Log(category, level, fmt::format(format, std::forward<Args>(args)...), location);
  } catch (...) {
    // A formatting failure must never reach the caller.
  }
}
}  // namespace detail

}  // namespace Vantorix

// Log with {} placeholders; the message is only formatted when the record passes
// the level test. Example: VLOG_INFO(Vantorix::DATABASE, "[DB] opened {}", path);
#define VLOG_AT(category, level, ...) \
  ::Vantorix::detail::LogFormatted((category), (level), std::source_location::current(), __VA_ARGS__)
#define VLOG_TRACE(category, ...) VLOG_AT(category, ::Vantorix::LogLevel::TRACE, __VA_ARGS__)
#define VLOG_DEBUG(category, ...) VLOG_AT(category, ::Vantorix::LogLevel::DEBUG, __VA_ARGS__)
#define VLOG_INFO(category, ...) VLOG_AT(category, ::Vantorix::LogLevel::INFO, __VA_ARGS__)
#define VLOG_WARN(category, ...) VLOG_AT(category, ::Vantorix::LogLevel::WARN, __VA_ARGS__)
#define VLOG_ERROR(category, ...) VLOG_AT(category, ::Vantorix::LogLevel::ERROR, __VA_ARGS__)
#define VLOG_FATAL(category, ...) VLOG_AT(category, ::Vantorix::LogLevel::FATAL, __VA_ARGS__)
