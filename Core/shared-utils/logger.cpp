/*
 * Turns each accepted message into one line of text and appends it to the file of its category.
 * Log tests the level, builds the folders and sinks on first use, copies the settings, formats the
 * record, mirrors it to console and event log, and then works on the file under that sink's own
 * mutex. A failed open or write starts a back-off during which records go to the fallback, and a
 * file that reaches its size limit is moved to the archive folder. Settings live in Logger::State,
 * while the sinks form a shared set that SetLogDirectory detaches and the next record rebuilds.
 */
#include "Core/shared-utils/logger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "Core/shared-utils/product_names.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/append_file.h"
#include "Platform/current_process.h"
#include "Platform/event_log.h"
#include "Platform/paths.h"
#include "Platform/utf8.h"

namespace Vantorix {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Indexed by LogCategory, so the order must match the enum. The names also become file names:
// DATABASE is 3, which gives "database" and the file database.log.
constexpr std::string_view kCategoryNames[kLogCategoryCount] = {
    "service_main", "service_engine", "che_engine", "database", "sensors", "http_server", "grpc_server", "network",
};
constexpr std::uint64_t kDefaultMaxFileBytes = 2097152;
constexpr std::uint64_t kDefaultMaxArchives = 10;
constexpr auto kBackOff = 10s;
// The 23 characters of FormatLocalTimestamp plus its two brackets.
constexpr std::size_t kStampLength = 25;

std::atomic<const Clock*> g_test_clock{nullptr};

std::string_view LevelLabel(int level) {
  switch (level) {
    case LogLevel::TRACE:
      return "TRACE";
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARN:
      return "WARN";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::FATAL:
      return "FATAL";
    default:
      return "UNK";
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "[dd.dd.dddd dd:dd:dd.ddd]": the bracketed FormatLocalTimestamp.
bool IsStamp(std::string_view s) {
  // A '0' in the shape stands for any digit and every other character must match exactly. The
  // digits are not range-checked, so "[99.99.9999 99:99:99.999]" counts as a stamp too.
  static constexpr std::string_view kShape = "[00.00.0000 00:00:00.000]";
  if (s.size() < kStampLength) return false;
  for (std::size_t i = 0; i < kStampLength; ++i) {
    if (kShape[i] == '0' ? !IsDigit(s[i]) : s[i] != kShape[i]) return false;
  }
  return true;
}

// The leading white space stays; the first stamp after it and the white space
// that follows the stamp go.
std::string RemoveLeadingStamp(std::string_view message) {
  // With "  [05.03.2024 14:07:09.123] hi", i stops at 2 and j starts at 27, then skips the blank
  // to 28. The result is the first two blanks plus "hi". A second stamp further on would stay.
  std::size_t i = 0;
  while (i < message.size() && IsBlank(message[i])) ++i;
  if (!IsStamp(message.substr(i))) return std::string(message);
  std::size_t j = i + kStampLength;
  while (j < message.size() && IsBlank(message[j])) ++j;
  std::string out(message.substr(0, i));
  out.append(message.substr(j));
  return out;
}

// One record is one line: outside text with CR or LF cannot forge records.
void EscapeLineBreaks(std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) return;
  std::string out;
  // Each break grows by one character, so the extra 8 covers up to eight breaks without another
  // allocation.
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  text = std::move(out);
}

std::string_view FileNameOf(const char* path) {
  std::string_view p = path != nullptr ? path : "";
  // Both separators are accepted, since the form of a source path depends on the compiler and
  // platform: "a/b\c.cpp" gives "c.cpp", and a path without a separator comes back whole.
  const auto slash = p.find_last_of("/\\");
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Letter case is ignored but blanks are not trimmed: "TRUE" and "On" are on, while " 1", an empty
// value and an unset variable are off.
bool IsOnValue(const char* value) {
  if (value == nullptr) return false;
  std::string v(value);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

// One category's file. Everything is guarded by mutex_.
class LogSink {
 public:
  LogSink(std::uint32_t index, std::string_view name)
      : category_index_(index), category_name_(name), file_base_(name) {}

  const std::uint32_t category_index_;
  const std::string category_name_;
  const std::string file_base_;

  std::mutex mutex_;
  // Set when the file is opened and reused by rotation and the reopen after it, so it has to name
  // the file that file_ last held.
  std::filesystem::path current_path_;
  vantorix::platform::AppendFile file_;  // takes whole records only
  bool use_pid_suffix_ = false;          // set when the plain name failed to open; kept for the sink's life
  bool backing_off_ = false;
  // End of the back-off, on the steady clock; it is only consulted while backing_off_ is true.
  SteadyClock::time_point retry_time_{};
  // A rotation that archived nothing is retried only from this time on; the
  // live file keeps its records meanwhile.
  SteadyClock::time_point rotation_retry_time_{};
};

namespace {

// The sinks and the folders of one initialisation; replaced whole.
struct SinkSet {
  std::filesystem::path log_folder;
  std::filesystem::path archive_folder;
  // One sink per category, in category order, because Log and TryLog use the category number as
  // the index.
  std::vector<std::unique_ptr<LogSink>> sinks;
};

// A record the log file could not take goes to standard error instead, so a
// failing disk, a read-only data folder or a missing system log never leave
// it nowhere.
void WriteFallback(const std::string& record) { vantorix::platform::WriteToStandardError(record + '\n'); }

}  // namespace

struct Logger::State {
  std::mutex name_mutex;  // guards event_source
  std::string event_source;

  // Taken before name_mutex or settings_mutex wherever they nest. Taking it while holding either
  // of those could deadlock with EnsureInitialized.
  std::mutex init_mutex;  // initialisation and the reset of SetLogDirectory
  std::atomic<bool> initialized{false};

  std::atomic<int> global_level{LogLevel::INFO};
  // -1 means no override, so the global level applies. Each category needs its own -1 here: an
  // entry left out would start at 0, which is TRACE, and let everything through.
  std::atomic<int> overrides[kLogCategoryCount] = {-1, -1, -1, -1, -1, -1, -1, -1};

  std::mutex settings_mutex;  // guards the members below up to `sinks`
  std::filesystem::path root;
  bool file_logging = true;
  bool console = false;
  std::uint64_t max_file_bytes = kDefaultMaxFileBytes;
  std::uint64_t max_archives = kDefaultMaxArchives;
  std::shared_ptr<SinkSet> sinks;

  // One flag for all categories, so a failing disk gives one event-log entry instead of one per
  // record. It is cleared by SetLogDirectory, by enabling file logging and when a back-off ends.
  std::atomic<bool> error_reported{false};
  // File logging is off because its folders could not be made, not by choice:
  // records go to standard error. Guarded by settings_mutex.
  bool files_failed = false;
};

namespace {

// The settings one record works with, copied under a single lock so that they belong together and
// settings_mutex is not held during file access. The shared pointer keeps the sinks alive if
// SetLogDirectory detaches them meanwhile.
struct Snapshot {
  bool file_logging;
  bool files_failed;
  bool console;
  std::uint64_t max_file_bytes;
  std::uint64_t max_archives;
  std::shared_ptr<SinkSet> sinks;
};

void PruneArchives(const std::filesystem::path& archive_folder, const std::string& archive_base,
                   std::uint64_t max_archives) {
  try {
    // The ".log." after the base keeps other bases out: pruning "sensors" does not match
    // "sensors_4321.log.…".
    const std::string prefix = archive_base + ".log.";
    struct Entry {
      std::filesystem::file_time_type time;
      std::filesystem::path path;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(archive_folder, ec)) {
      std::error_code type_ec;
      if (!entry.is_regular_file(type_ec)) continue;
      const std::string name = entry.path().filename().string();
      // The length test comes first because size() - 4 would wrap around for a shorter name. For
      // "sensors.log." (12 characters) a name needs at least 16.
      if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - 4, 4, ".txt") != 0)
        continue;
      std::error_code time_ec;
      auto time = entry.last_write_time(time_ec);
      if (time_ec) time = std::filesystem::file_time_type::min();  // unreadable: treated as oldest
      entries.push_back({time, entry.path()});
    }
    if (ec || entries.size() <= max_archives) return;
    // Newest first, with the path deciding between equal times so that the order is fixed.
    // Everything from index max_archives on is surplus: with 12 archives and a limit of 10,
    // indexes 10 and 11 are removed.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.time != b.time) return a.time > b.time;
      return a.path.native() > b.path.native();
    });
    for (std::size_t i = max_archives; i < entries.size(); ++i) {
      std::error_code remove_ec;
      // remove also returns false when the file is already gone, for instance pruned by another
      // process. That is no error and the loop goes on; a real error ends the pruning.
      if (!std::filesystem::remove(entries[i].path, remove_ec) && remove_ec) return;
    }
  } catch (...) {
    // Pruning ends silently; the rotation itself is complete.
  }
}

}  // namespace

// Archives the live file under "{base}.log.{DDMMYYYY-HHMMSS}.txt" (with -1,
// -2, ... before ".txt" when that name is taken), then prunes the archives of
// that base to the newest max_archives. True when the records reached an archive.
bool RotateLogFile(const std::filesystem::path& archive_folder, const std::filesystem::path& live_file,
                   const std::string& archive_base, std::uint64_t max_archives) {
  if (max_archives == 0) return false;
  const std::string stamp = FormatLocalNow(LocalTimeStyle::kFileStamp);
  std::filesystem::path target = archive_folder / fmt::format("{}.log.{}.txt", archive_base, stamp);
  std::error_code ec;
  // Two rotations in the same second would get the same name, so the second one becomes
  // "…-140709-1.txt", the next "…-140709-2.txt".
  for (int n = 1; std::filesystem::exists(target, ec) && n < 100000; ++n) {
    target = archive_folder / fmt::format("{}.log.{}-{}.txt", archive_base, stamp, n);
  }
  bool archived = false;
  // Rename comes first because it moves the records in one step. It can fail, for example when the
  // archive folder is on another volume, and then a copy is tried.
  std::filesystem::rename(live_file, target, ec);
  if (!ec) {
    archived = true;
  } else {
    std::error_code copy_ec;
    if (std::filesystem::copy_file(live_file, target, std::filesystem::copy_options::none, copy_ec)) {
      archived = true;
      std::error_code remove_ec;
      // The result counts as archived even if this removal fails, since the copy holds the
      // records. The caller empties what is left of the live file.
      std::filesystem::remove(live_file, remove_ec);
    }
  }
  if (archived) PruneArchives(archive_folder, archive_base, max_archives);
  return archived;
}

namespace {

void CreateFolder(const std::filesystem::path& folder, std::error_code& ec) {
  if (std::filesystem::is_directory(folder, ec)) return;
  if (std::filesystem::create_directories(folder, ec)) {
    // Logs hold process names and paths: not for every local user.
    std::error_code perm_ec;
    std::filesystem::permissions(folder, std::filesystem::perms(0750), perm_ec);
  }
  // create_directories may return false without an error. The folder is checked once more so that
  // the caller can rely on ec alone to know whether it exists.
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

}  // namespace

Logger::Logger() : state_(std::make_unique<State>()) {}
Logger::~Logger() = default;

Logger& Logger::GetInstance() {
  // Never destroyed: other singletons may still log while static objects are
  // torn down at exit. Every record is flushed, so nothing is lost.
  static Logger* instance = new Logger();
  return *instance;
}

// A category's override replaces the global level in both directions: with global WARN (3) and
// SENSORS set to DEBUG (1), an INFO record (2) passes for SENSORS only. A threshold of OFF (6)
// stops TRACE to FATAL. An unknown category is judged by the global level.
bool Logger::ShouldLog(int category, int level) const noexcept {
  if (level == LogLevel::OFF) return false;
  int threshold = -1;
  if (category >= 0 && category < kLogCategoryCount)
    threshold = state_->overrides[category].load(std::memory_order_relaxed);
  if (threshold < 0) threshold = state_->global_level.load(std::memory_order_relaxed);
  return level >= threshold;
}

void Logger::SetClockForTesting(const Clock* clock) { g_test_clock.store(clock); }

namespace {

// Times the back-offs only. Steady time keeps them at ten seconds when the wall clock is changed,
// and a test clock set here does not alter the time printed in records.
SteadyClock::time_point SteadyNowValue() {
  const Clock* clock = g_test_clock.load(std::memory_order_acquire);
  return (clock != nullptr ? *clock : SystemClock()).SteadyNow();
}

Snapshot TakeSnapshot(Logger::State& s) {
  std::lock_guard lock(s.settings_mutex);
  return {s.file_logging,
          s.files_failed,
          s.console,
          s.max_file_bytes == 0 ? kDefaultMaxFileBytes : s.max_file_bytes,
          s.max_archives == 0 ? kDefaultMaxArchives : s.max_archives,
          s.sinks};
}

}  // namespace

// Builds the folders and sinks once per log directory. The first check avoids the lock on every
// later record; the second is needed because another thread may have finished the work while this
// one waited for init_mutex.
void Logger::EnsureInitialized() {
  State& s = *state_;
  if (s.initialized.load(std::memory_order_acquire)) return;
  std::lock_guard init_lock(s.init_mutex);
  if (s.initialized.load(std::memory_order_acquire)) return;
  {
    // This scope has to end before the folders are made: a failure there calls ReportToEventLog,
    // which takes name_mutex again.
    std::lock_guard name_lock(s.name_mutex);
    if (s.event_source.empty()) s.event_source = kProductName;
  }
  std::filesystem::path root;
  bool file_logging;
  {
    std::lock_guard lock(s.settings_mutex);
    root = s.root;
    file_logging = s.file_logging;
  }
  if (root.empty()) root = DataFolder();
  auto set = std::make_shared<SinkSet>();
  set->log_folder = root / "log";
  set->archive_folder = set->log_folder / "archived";
  if (file_logging) {
    const std::pair<const std::filesystem::path*, const char*> folders[] = {
        {&set->log_folder, "Failed to create log directory '{}': {}"},
        {&set->archive_folder, "Failed to create log archive directory '{}': {}"},
    };
    for (const auto& [folder, text] : folders) {
      std::error_code ec;
      CreateFolder(*folder, ec);
      if (!ec) continue;
      // Only the first failing folder is reported, but both are tried. Either failure turns file
      // logging off for all categories.
      if (!s.error_reported.exchange(true))
        ReportToEventLog(EVENTLOG_ERROR_TYPE, fmt::format(fmt::runtime(text), folder->string(), ec.message()));
      std::lock_guard lock(s.settings_mutex);
      s.file_logging = false;
      s.files_failed = true;
    }
  }
  // No file is opened here; each sink opens its own with its first record, so a category that logs
  // nothing creates no file.
  for (int i = 0; i < kLogCategoryCount; ++i)
    set->sinks.push_back(std::make_unique<LogSink>(static_cast<std::uint32_t>(i), kCategoryNames[i]));
  {
    std::lock_guard lock(s.settings_mutex);
    s.sinks = std::move(set);
  }
  // Set last, after the sinks are in place. The release pairs with the acquire at the top, so a
  // thread that reads true also sees the finished set.
  s.initialized.store(true, std::memory_order_release);
}

bool Logger::TryLog(int category, int level, std::string_view message) noexcept {
  try {
    if (category < 0 || category >= kLogCategoryCount || !ShouldLog(category, level)) return false;
    State& s = *state_;
    // Every lock Log may take for this record, each only if free; all are
    // released again before Log takes them in its own order.
    std::unique_lock init(s.init_mutex, std::try_to_lock);
    if (!init) return false;
    std::unique_lock names(s.name_mutex, std::try_to_lock);
    if (!names) return false;
    // Still null before the first initialisation, when there is no sink lock to test. Otherwise
    // only the sink of this category is tried, so a writer busy in another category does not stop
    // the record.
    std::shared_ptr<SinkSet> sinks;
    {
      std::unique_lock settings(s.settings_mutex, std::try_to_lock);
      if (!settings) return false;
      sinks = s.sinks;
    }
    if (sinks) {
      std::unique_lock sink(sinks->sinks[static_cast<std::size_t>(category)]->mutex_, std::try_to_lock);
      if (!sink) return false;
    }
  } catch (...) {
    return false;
  }
  // Free a moment ago: a writer that takes one of them now leaves it again
  // soon, and the crash handler's deadline bounds the rest.
  Log(category, level, message);
  return true;
}

void Logger::Log(int category, int level, std::string_view message, const std::source_location& location) {
  try {
    // First, so that a filtered record costs no lock, no allocation and no initialisation.
    if (!ShouldLog(category, level)) return;
    EnsureInitialized();
    if (category < 0 || category >= kLogCategoryCount) return;
    Snapshot snap = TakeSnapshot(*state_);
    if (!snap.sinks) {  // SetLogDirectory ran in between: initialise again
      EnsureInitialized();
      snap = TakeSnapshot(*state_);
      if (!snap.sinks) return;
    }

    // The stamp goes before the text is escaped, because blanks around it may be line breaks that
    // have to be recognised as such. The event log below receives this text without the record's
    // prefix.
    std::string text = vantorix::platform::SanitizeUtf8(RemoveLeadingStamp(message));
    EscapeLineBreaks(text);
    const std::string record =
        fmt::format("[{}] [{}] [{}] [{}:{}] {}", FormatLocalNow(LocalTimeStyle::kDateTimeMillis), LevelLabel(level),
                    kCategoryNames[category], FileNameOf(location.file_name()), location.line(), text);

    if (snap.console) {
      std::string line = record + '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    // Runs before the file is touched, so warnings and errors reach the event log even when file
    // logging is off or the sink is backing off.
    if (level >= LogLevel::ERROR) {
      ReportToEventLog(EVENTLOG_ERROR_TYPE, text);
    } else if (level == LogLevel::WARN) {
      ReportToEventLog(EVENTLOG_WARNING_TYPE, text);
    }
    // With the console mirror on the record is already visible.
    const auto fallback = [&] {
      if (!snap.console) WriteFallback(record);
    };
    // Switched off by choice, the record ends here; switched off because the folders failed, it
    // goes to the fallback.
    if (!snap.file_logging) {
      if (snap.files_failed) fallback();
      return;
    }

    State& s = *state_;
    SinkSet& set = *snap.sinks;
    LogSink& sink = *set.sinks[static_cast<std::size_t>(category)];
    const auto report_once = [&](const std::string& what) {
      if (!s.error_reported.exchange(true)) ReportToEventLog(EVENTLOG_ERROR_TYPE, what);
    };
    const auto pid = vantorix::platform::CurrentProcessId();
    // Reads use_pid_suffix_ at the time of the call, so call it only under the sink's lock. For
    // process 4321 it gives "database.log" before the flag is set and "database_4321.log" after.
    const auto live_path = [&] {
      return set.log_folder / (sink.use_pid_suffix_ ? fmt::format("{}_{}.log", sink.file_base_, pid)
                                                    : fmt::format("{}.log", sink.file_base_));
    };

    // Held through open, append and rotation, so no other thread can write to or rotate this file
    // halfway through. Other categories have their own lock and carry on.
    std::lock_guard sink_lock(sink.mutex_);
    const auto steady_now = SteadyNowValue();
    if (sink.backing_off_) {
      if (steady_now < sink.retry_time_) {
        fallback();
        return;
      }
      // The back-off is over. Clearing error_reported lets a failure that persists be reported
      // again, and closing the file sends this record through the open branch below.
      sink.backing_off_ = false;
      s.error_reported.store(false);
      sink.file_.Close();
    }
    const auto back_off = [&] {
      sink.backing_off_ = true;
      sink.retry_time_ = steady_now + kBackOff;
    };
    const auto open_live = [&] {
      if (auto file = vantorix::platform::AppendFile::Open(sink.current_path_)) sink.file_ = std::move(*file);
      return sink.file_.IsOpen();
    };
    if (!sink.file_.IsOpen()) {
      std::error_code ec;
      // Repeated at every open from a closed state, so folders deleted while the program runs come
      // back. The error is ignored because the open that follows shows whether the path works.
      CreateFolder(set.log_folder, ec);
      CreateFolder(set.archive_folder, ec);
      sink.current_path_ = live_path();
      if (!open_live()) {
        // The plain name could not be opened, perhaps because another process holds it, so this
        // process switches to a name of its own.
        sink.use_pid_suffix_ = true;
        sink.current_path_ = live_path();
        (void)open_live();
      }
      if (!sink.file_.IsOpen()) {
        back_off();
        report_once(fmt::format("Failed to open log file '{}'.", sink.current_path_.string()));
        fallback();
        return;
      }
    }

    // One record, whole or not at all.
    if (!sink.file_.Append(record + '\n')) {
      report_once(fmt::format("Failed writing to log file '{}'.", sink.current_path_.string()));
      back_off();
      // Closed so that the first record after the back-off opens the file afresh instead of using
      // the handle that failed.
      sink.file_.Close();
      fallback();
      return;
    }
    sink.retry_time_ = {};

    const auto size = sink.file_.Size();
    // The size is tested after the append, so a file may pass the limit by part of one record:
    // 2097100 bytes plus a record of 100 gives 2097200, over 2097152, and rotates now. An unknown
    // size means no rotation.
    if (!size || *size < snap.max_file_bytes || steady_now < sink.rotation_retry_time_) return;

    // Must come before the rename: an open handle could block it on Windows, and elsewhere would
    // keep writing into the archived file.
    sink.file_.Close();
    // Carries the process id when the live file does, so pruning counts only archives made under
    // that same name.
    const std::string archive_base =
        sink.use_pid_suffix_ ? fmt::format("{}_{}", sink.file_base_, pid) : sink.file_base_;
    const bool archived = RotateLogFile(set.archive_folder, sink.current_path_, archive_base, snap.max_archives);
    if (archived) {
      // A copied archive leaves the live file behind: empty it.
      std::error_code truncate_ec;
      // After a rename there is no file at this path and the call just fails into truncate_ec,
      // which is ignored.
      std::filesystem::resize_file(sink.current_path_, 0, truncate_ec);
      sink.rotation_retry_time_ = {};
    } else {
      // Neither rename nor copy produced an archive: keep every record in the
      // live file and try the rotation again after the back-off.
      sink.rotation_retry_time_ = steady_now + kBackOff;
      report_once(fmt::format("Failed to archive log file '{}'.", sink.current_path_.string()));
    }
    // Opens the same path again. On failure the current record is already stored, so it needs no
    // fallback; only later ones wait for the back-off.
    if (!open_live()) {
      report_once(fmt::format("Failed to reopen log file '{}' after rotation.", sink.current_path_.string()));
      back_off();
    }
  } catch (...) {
    // The logger never passes its own failures to its callers.
  }
}

// Takes effect with the next record or GetLogDirectory call, which initialises again under the new
// root. The root is stored before the old set is detached, so that initialisation cannot pick up
// the previous one.
void Logger::SetLogDirectory(const std::filesystem::path& root) {
  State& s = *state_;
  {
    std::lock_guard lock(s.settings_mutex);
    s.root = root;
  }
  std::lock_guard init_lock(s.init_mutex);
  std::shared_ptr<SinkSet> old;
  {
    std::lock_guard lock(s.settings_mutex);
    // Leaves s.sinks null, the state Log checks for after taking its snapshot.
    old = std::move(s.sinks);
  }
  s.error_reported.store(false);
  s.initialized.store(false, std::memory_order_release);
  // `old` closes its files here, or when the last writer still holding it is done.
}

void Logger::SetApplicationName(std::string_view name) {
  State& s = *state_;
  {
    std::lock_guard init_lock(s.init_mutex);
    std::lock_guard name_lock(s.name_mutex);
    s.event_source = name.empty() ? std::string(kProductName) : std::string(name);
  }
  // The variable can only switch the console on; any other value leaves the current setting alone.
  if (IsOnValue(std::getenv("DEV_VERBOSE_CONSOLE"))) {
    std::lock_guard lock(s.settings_mutex);
    s.console = true;
  }
}

void Logger::SetGlobalLevel(int level) noexcept { state_->global_level.store(level, std::memory_order_relaxed); }

int Logger::GetGlobalLevel() const noexcept { return state_->global_level.load(std::memory_order_relaxed); }

// No value removes the override by storing -1. ShouldLog treats every negative number that way.
void Logger::SetCategoryLevel(int category, std::optional<int> level) noexcept {
  if (category < 0 || category >= kLogCategoryCount) return;
  state_->overrides[category].store(level.value_or(-1), std::memory_order_relaxed);
}

void Logger::ResetCategoryLevels() noexcept {
  for (auto& o : state_->overrides) o.store(-1, std::memory_order_relaxed);
}

void Logger::SetConsoleEnabled(bool enabled) {
  std::lock_guard lock(state_->settings_mutex);
  state_->console = enabled;
}

// Clearing files_failed makes "off" a choice again, so records are then dropped without going to
// standard error. Enabling also allows the next file failure to be reported.
void Logger::SetFileLoggingEnabled(bool enabled) {
  {
    std::lock_guard lock(state_->settings_mutex);
    state_->file_logging = enabled;
    state_->files_failed = false;
  }
  if (enabled) state_->error_reported.store(false);
}

bool Logger::IsFileLoggingEnabled() const {
  std::lock_guard lock(state_->settings_mutex);
  return state_->file_logging;
}

// Zero leaves that limit as it is, so one can be changed without knowing the other.
void Logger::SetRotationLimits(std::uint64_t max_file_bytes, std::uint64_t max_archives) {
  std::lock_guard lock(state_->settings_mutex);
  if (max_file_bytes != 0) state_->max_file_bytes = max_file_bytes;
  if (max_archives != 0) state_->max_archives = max_archives;
}

// Initialises if needed, so asking for the path may create the folders. The answer is empty if
// that throws or if SetLogDirectory detaches the sinks in between.
std::filesystem::path Logger::GetLogDirectory() {
  try {
    EnsureInitialized();
    std::lock_guard lock(state_->settings_mutex);
    return state_->sinks ? state_->sinks->log_folder : std::filesystem::path();
  } catch (...) {
    return {};
  }
}

void Logger::ReportToEventLog(int event_type, std::string_view message) {
  try {
    std::string source;
    {
      // The name is copied so that the lock is released before the system call, which may be slow.
      // Types other than EVENTLOG_ERROR_TYPE are sent as warnings.
      std::lock_guard lock(state_->name_mutex);
      source = state_->event_source;
    }
    vantorix::platform::ReportEvent(source.empty() ? kProductName : source,
                                    event_type == EVENTLOG_ERROR_TYPE ? vantorix::platform::EventType::Error
                                                                      : vantorix::platform::EventType::Warning,
                                    message);
  } catch (...) {
  }
}

void SetLogDirectory(const std::filesystem::path& root) { Logger::GetInstance().SetLogDirectory(root); }
void SetApplicationName(std::string_view name) { Logger::GetInstance().SetApplicationName(name); }
void SetGlobalLevel(int level) { Logger::GetInstance().SetGlobalLevel(level); }
void SetCategoryLevel(int category, std::optional<int> level) {
  Logger::GetInstance().SetCategoryLevel(category, level);
}
void ResetCategoryLevels() { Logger::GetInstance().ResetCategoryLevels(); }
void SetConsoleEnabled(bool enabled) { Logger::GetInstance().SetConsoleEnabled(enabled); }
void SetFileLoggingEnabled(bool enabled) { Logger::GetInstance().SetFileLoggingEnabled(enabled); }
void SetRotationLimits(std::uint64_t max_file_bytes, std::uint64_t max_archives) {
  Logger::GetInstance().SetRotationLimits(max_file_bytes, max_archives);
}

}  // namespace Vantorix
