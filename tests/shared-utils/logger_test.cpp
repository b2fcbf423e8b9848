// The logger against real files in a temporary folder; event-log reports are
// observed through the platform seam (they also reach syslog for real).

#include "Core/shared-utils/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/current_process.h"
#include "Platform/event_log.h"
#include "support/temp_folder.h"

namespace Vantorix {
namespace {

using vantorix::platform::EventType;
using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;

// One report as the observer saw it. The strings are copies because the observer is handed views.
struct Event {
  std::string source;
  EventType type;
  std::string message;
};

// The logger is one object for the whole process, so SetUp sets again the settings that tests
// change, and no test relies on what an earlier one left. Tests log through the macros or Log(),
// then read back the files below root_ and the captured events.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().SetLogDirectory(root_.path());
    logger().SetGlobalLevel(LogLevel::TRACE);
    logger().ResetCategoryLevels();
    logger().SetFileLoggingEnabled(true);
    logger().SetConsoleEnabled(false);
    // 2 MiB and ten archives: far more than a test writes unless it lowers the limits itself.
    logger().SetRotationLimits(2097152, 10);
    logger().SetApplicationName("Vantorix");
    // Back-off periods now pass only when a test advances clock_.
    Logger::SetClockForTesting(&clock_);
    vantorix::platform::SetEventObserver([this](std::string_view source, EventType type, std::string_view message) {
      // Needed because the concurrent test logs warnings from several threads, and each one ends
      // up here.
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(source), type, std::string(message)});
    });
  }
  void TearDown() override {
    // The observer and the clock point into this fixture, so both are detached before its members
    // are destroyed.
    vantorix::platform::SetEventObserver(nullptr);
    Logger::SetClockForTesting(nullptr);
    logger().SetLogDirectory({});
  }
  static Logger& logger() { return Logger::GetInstance(); }
  std::filesystem::path LogFolder() const { return root_.path() / "log"; }
  // Returns only lines that end in a newline. Text after the last newline is dropped, so a
  // half-written record does not count as a line.
  std::vector<std::string> Lines(const std::filesystem::path& file) const {
    std::vector<std::string> lines;
    std::string text = ReadFile(file);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }
  // Returns the message part of each record. The search for "] " starts at the source location, so
  // brackets in the message stay: "... [logger_test.cpp:12] [DB] opened" gives "[DB] opened". A
  // line without a location is returned whole, which shows up in the failed comparison.
  std::vector<std::string> Messages(std::string_view category_file) const {
    std::vector<std::string> out;
    for (const auto& line : Lines(LogFolder() / category_file)) {
      const auto at = line.find("] ", line.find("logger_test.cpp:"));
      out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // A missing archive folder gives an empty list, because the error_code form of the iterator does
  // not throw. Sorting is needed since directory order is unspecified.
  std::vector<std::filesystem::path> Archives() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(LogFolder() / "archived", ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempFolder root_;
  ManualClock clock_;
  std::mutex events_mutex_;
  std::vector<Event> events_;
};

TEST_F(LoggerTest, RecordFormat) {
  // Has to stay directly above the log call: the record must carry that call's line number, which
  // the pattern captures and compares.
  const int line = __LINE__ + 1;
  VLOG_INFO(DATABASE, "[DB] opened {}", "/tmp/x.db");
  const auto lines = Lines(LogFolder() / "database.log");
  ASSERT_EQ(lines.size(), 1u);
  const std::regex shape(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] \[database\] \[logger_test\.cpp:(\d+)\] \[DB\] opened /tmp/x\.db)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(std::stoi(m[1]), line);

  // 9 matches no level and must still give a record, labelled UNK.
  const std::pair<int, const char*> labels[] = {{LogLevel::TRACE, "TRACE"}, {LogLevel::DEBUG, "DEBUG"},
                                                {LogLevel::WARN, "WARN"},   {LogLevel::ERROR, "ERROR"},
                                                {LogLevel::FATAL, "FATAL"}, {9, "UNK"}};
  for (const auto& [level, label] : labels) logger().Log(CHE_ENGINE, level, "x");
  const auto che = Lines(LogFolder() / "che_engine.log");
  ASSERT_EQ(che.size(), std::size(labels));
  for (std::size_t i = 0; i < che.size(); ++i)
    EXPECT_NE(che[i].find(std::string("] [") + labels[i].second + "] [che_engine] ["), std::string::npos) << che[i];
  // One record is one line, whatever the message holds.
  VLOG_INFO(NETWORK, "view {}", "a\r\n[fake] record");
  // Carriage return and line feed are written as visible \r and \n, so the text after them cannot
  // look like a record of its own.
  EXPECT_EQ(Messages("network.log"), std::vector<std::string>{"view a\\r\\n[fake] record"});
}

// A child program started by the service (the sensor program, a service
// start) never inherits the open log files.
TEST_F(LoggerTest, LogFilesAreClosedOnExec) {
  VLOG_INFO(DATABASE, "opened");
  // The links in /proc/self/fd hold resolved paths, so the log path is resolved too before it is
  // compared.
  const auto live = std::filesystem::canonical(LogFolder() / "database.log");
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read; the error then yields an empty path,
    // which does not match.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != live) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // Also proves that the file was still open. With no match, the loop would have checked nothing.
  EXPECT_EQ(found, 1);
}

TEST_F(LoggerTest, LeadingStampRemoval) {
  const std::string stamp = "[" + FormatLocalTimestamp() + "]";
  // 10 characters of date, a space, 12 of time and two brackets make 25.
  ASSERT_EQ(stamp.size(), 25u);
  // Only a stamp of the exact shape at the start of the message is removed, together with the
  // blanks before it and one space after it, so three spaces leave two. It is removed once: a
  // second stamp stays. Without a match the message is unchanged, leading blanks included.
  const std::pair<std::string, std::string> cases[] = {
      {"  " + stamp + "   text", "  text"},
      {stamp + " [SMART] ok", "[SMART] ok"},
      {stamp + " " + stamp + " twice", stamp + " twice"},
      {"[1.12.2026 08:00:00.123] one-digit day", "[1.12.2026 08:00:00.123] one-digit day"},
      {"  [15.12.2026 08:00:00.12]", "  [15.12.2026 08:00:00.12]"},
      {"text " + stamp, "text " + stamp},
      {stamp, ""},
  };
  for (const auto& [in, out] : cases) logger().Log(SENSORS, LogLevel::INFO, in);
  const auto messages = Messages("sensors.log");
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], cases[i].second) << cases[i].first;
}

TEST_F(LoggerTest, LevelThresholds) {
  logger().SetGlobalLevel(LogLevel::WARN);
  // A category's own level wins over the global one, so this category still logs TRACE while the
  // others start at WARN.
  logger().SetCategoryLevel(CHE_ENGINE, LogLevel::TRACE);
  logger().SetCategoryLevel(8, LogLevel::TRACE);  // ignored
  EXPECT_TRUE(logger().ShouldLog(CHE_ENGINE, LogLevel::TRACE));
  EXPECT_FALSE(logger().ShouldLog(SERVICE_MAIN, LogLevel::INFO));
  EXPECT_FALSE(logger().ShouldLog(8, LogLevel::INFO));
  VLOG_TRACE(CHE_ENGINE, "che trace");
  VLOG_INFO(SERVICE_MAIN, "main info");
  VLOG_WARN(SERVICE_MAIN, "main warn");
  logger().Log(8, LogLevel::FATAL, "no such category");
  // OFF is a threshold only; a record logged at that level is dropped even where TRACE is enabled.
  logger().Log(CHE_ENGINE, LogLevel::OFF, "never");
  EXPECT_EQ(Messages("che_engine.log"), std::vector<std::string>{"che trace"});
  EXPECT_EQ(Messages("service_main.log"), std::vector<std::string>{"main warn"});

  logger().SetGlobalLevel(LogLevel::OFF);
  VLOG_FATAL(SENSORS, "silenced");
  VLOG_ERROR(CHE_ENGINE, "che still on");
  // Removing the category's own level puts it back under the global one, which is OFF by now.
  logger().SetCategoryLevel(CHE_ENGINE, std::nullopt);
  VLOG_FATAL(CHE_ENGINE, "now silenced");
  // A category whose records are all filtered out does not even get a file.
  EXPECT_FALSE(std::filesystem::exists(LogFolder() / "sensors.log"));
  EXPECT_EQ(Messages("che_engine.log"), (std::vector<std::string>{"che trace", "che still on"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(LogFolder()), {}), 3);  // two logs + archived
}

TEST_F(LoggerTest, WarningsAndErrorsReachTheEventLogWithoutTheStamp) {
  logger().SetApplicationName("VantorixService");
  VLOG_INFO(DATABASE, "not reported");
  // The caller's own stamp is cut from the report as well, leaving "[DB] slow".
  VLOG_WARN(DATABASE, "[{}] [DB] slow", FormatLocalTimestamp());
  VLOG_ERROR(HTTP_SERVER, "[HTTP] failed %s %n");
  VLOG_FATAL(CHE_ENGINE, "fatal");
  const auto events = Events();
  // Four calls but three events, since INFO stays in the file. FATAL is reported with the type
  // Error.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].source, "VantorixService");
  EXPECT_EQ(events[0].type, EventType::Warning);
  EXPECT_EQ(events[0].message, "[DB] slow");
  EXPECT_EQ(events[1].type, EventType::Error);
  EXPECT_EQ(events[1].message, "[HTTP] failed %s %n");  // printf directives stay text
  EXPECT_EQ(events[2].type, EventType::Error);
}

TEST_F(LoggerTest, TinyRotationLimitLosesNoRecordAndArchivesInOneSecondGetDistinctNames) {
  // With a three-digit source line number a record takes 81 bytes, so the third one passes 200 and
  // triggers a rotation. 120 records make about 40 archives, below the 50 at which pruning would
  // delete records.
  logger().SetRotationLimits(200, 50);
  constexpr int kRecords = 120;
  for (int i = 0; i < kRecords; ++i) VLOG_INFO(GRPC_SERVER, "record {:04}", i);
  // A multiset keeps duplicates, so a record written twice fails just as a lost one does.
  std::multiset<std::string> seen;
  const auto archives = Archives();
  EXPECT_GE(archives.size(), 10u);
  EXPECT_LE(archives.size(), 50u);
  // The optional number after the stamp is what tells apart archives made within the same second.
  const std::regex archive_name(R"(grpc_server\.log\.\d{8}-\d{6}(-\d+)?\.txt)");
  for (const auto& a : archives) {
    EXPECT_TRUE(std::regex_match(a.filename().string(), archive_name)) << a;
    for (const auto& line : Lines(a)) seen.insert(line.substr(line.rfind("record ")));
  }
  for (const auto& line : Lines(LogFolder() / "grpc_server.log")) seen.insert(line.substr(line.rfind("record ")));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(seen.count(fmt::format("record {:04}", i)), 1u) << i;
}

TEST_F(LoggerTest, PruningKeepsTheNewestArchivesOfTheBaseOnly) {
  // The first record creates the folders, so the foreign files can be placed before any pruning.
  VLOG_INFO(DATABASE, "create folders");
  const auto archived = LogFolder() / "archived";
  // Each name misses part of the pattern: the first has the right base but not the .txt ending,
  // the second has another base, the third has no base at all.
  const char* foreign[] = {"database.log.keep.dat", "other.log.01012020-000000.txt", "notes.txt"};
  for (const char* name : foreign) vantorix::testing::WriteFile(archived / name, "x");
  // Two of these records pass 150 bytes, so the loop rotates about thirty times and pruning has to
  // bring that down to three.
  logger().SetRotationLimits(150, 3);
  for (int i = 0; i < 60; ++i) VLOG_INFO(DATABASE, "record {:04} with some padding text", i);
  int database_archives = 0;
  for (const auto& a : Archives()) {
    const auto name = a.filename().string();
    if (name.rfind("database.log.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt")
      ++database_archives;
  }
  EXPECT_EQ(database_archives, 3);
  for (const char* name : foreign) EXPECT_TRUE(std::filesystem::exists(archived / name)) << name;
  // The newest records are kept: the last one is in the live file or the newest archives.
  const auto last = Lines(LogFolder() / "database.log");
  // The live file may be empty, because a rotation can follow directly after the last record.
  const bool in_live = !last.empty() && last.back().find("record 0059") != std::string::npos;
  bool in_archive = false;
  for (const auto& a : Archives()) in_archive |= ReadFile(a).find("record 0059") != std::string::npos;
  EXPECT_TRUE(in_live || in_archive);
}

TEST_F(LoggerTest, FailedOpensUseThePidNameThenBackOffTenSeconds) {
  const std::string pid = std::to_string(vantorix::platform::CurrentProcessId());
  std::filesystem::create_directories(LogFolder() / "sensors.log");  // the plain name cannot be opened
  VLOG_INFO(SENSORS, "first");
  // The plain name fails, so the record goes to the name with the process id. A fallback that
  // works is not reported.
  EXPECT_EQ(Messages("sensors_" + pid + ".log"), std::vector<std::string>{"first"});
  EXPECT_TRUE(Events().empty());

  std::filesystem::create_directories(LogFolder() / ("network_" + pid + ".log"));
  std::filesystem::create_directories(LogFolder() / "network.log");
  VLOG_INFO(NETWORK, "lost 1");
  VLOG_INFO(NETWORK, "lost 2");
  auto events = Events();
  // Two lost records but one report: the second falls into the back-off, where the open is not
  // tried again.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, EventType::Error);
  EXPECT_EQ(events[0].message,
            "Failed to open log file '" + (LogFolder() / ("network_" + pid + ".log")).string() + "'.");

  // Only the name with the process id becomes free; the plain one stays blocked by its folder.
  std::filesystem::remove(LogFolder() / ("network_" + pid + ".log"));
  // At 9 s the back-off still holds and the record misses the file. One more second makes 10, and
  // the next record opens it.
  clock_.Advance(std::chrono::seconds(9));
  VLOG_INFO(NETWORK, "still backing off");
  clock_.Advance(std::chrono::seconds(1));
  VLOG_INFO(NETWORK, "after the back-off");
  EXPECT_EQ(Messages("network_" + pid + ".log"), std::vector<std::string>{"after the back-off"});
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(LoggerTest, AFailedRotationKeepsTheLiveFileAndRetriesAfterTheBackOff) {
  VLOG_INFO(CHE_ENGINE, "record 00");
  const auto archived = LogFolder() / "archived";
  std::filesystem::remove_all(archived);
  vantorix::testing::WriteFile(archived, "not a folder");  // rename and copy both fail
  // A record takes 78 bytes, so the second one already passes the limit and asks for a rotation.
  logger().SetRotationLimits(100, 10);
  for (int i = 1; i < 10; ++i) VLOG_INFO(CHE_ENGINE, "record {:02}", i);
  EXPECT_EQ(Lines(LogFolder() / "che_engine.log").size(), 10u);  // nothing truncated
  auto events = Events();
  // The eight records after the failed attempt fall into the back-off, so they neither retry nor
  // report again.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].message, ::testing::HasSubstr("che_engine.log"));

  std::filesystem::remove(archived);
  std::filesystem::create_directories(archived);
  clock_.Advance(std::chrono::seconds(10));
  VLOG_INFO(CHE_ENGINE, "record 10");
  const auto archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  // Rotation follows the write: record 10 joins the ten kept lines, then all eleven move to the
  // archive and the live file is left empty.
  EXPECT_EQ(Lines(archives[0]).size(), 11u);
  EXPECT_EQ(ReadFile(LogFolder() / "che_engine.log"), "");
}

TEST_F(LoggerTest, FileLoggingOffTouchesNoFileButStillReports) {
  TempFolder other;
  logger().SetLogDirectory(other.path() / "root");
  logger().SetFileLoggingEnabled(false);
  VLOG_WARN(DATABASE, "only reported");
  EXPECT_FALSE(logger().IsFileLoggingEnabled());
  // Setting a directory creates nothing by itself, and with files off neither does a record.
  EXPECT_FALSE(std::filesystem::exists(other.path() / "root"));
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(logger().GetLogDirectory(), other.path() / "root" / "log");
}

TEST_F(LoggerTest, AnUncreatableLogFolderTurnsFileLoggingOff) {
  TempFolder other;
  vantorix::testing::WriteFile(other.path() / "file", "x");
  logger().SetLogDirectory(other.path() / "file");  // log/ would be below a regular file
  VLOG_INFO(DATABASE, "x");
  // The failure clears the switch itself, so it stays off until someone calls
  // SetFileLoggingEnabled(true), as SetUp does.
  EXPECT_FALSE(logger().IsFileLoggingEnabled());
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);  // the archive folder's failure stays silent
  EXPECT_THAT(events[0].message, ::testing::StartsWith("Failed to create log directory '"));
}

// Standard error into a pipe while it lives; Take() ends the redirection
// and returns what was written (records are far below the pipe's capacity).
class StderrPipe {
 public:
  // If the pipe cannot be made, saved_ stays -1 and Take() returns an empty text.
  StderrPipe() {
    if (::pipe(fds_) != 0) return;
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
  }
  // Puts standard error back even when a test leaves early; after an explicit Take() it does
  // nothing.
  ~StderrPipe() { Take(); }
  std::string Take() {
    if (saved_ < 0) return {};
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    ::close(fds_[1]);
    std::string text;
    char buffer[4096];
    // read() reports the end only once no write end is open. That is why descriptor 2 is pointed
    // back and fds_[1] is closed before this loop; otherwise it would block.
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof(buffer))) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds_[0]);
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// A record the file cannot take reaches standard error instead (this machine
// has no system log to catch it), one whole line each.
TEST_F(LoggerTest, RecordsTheFileCannotTakeGoToStandardError) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> prepare;
  } cases[] = {
      // Root ignores file modes: a regular file in the place of the log folder
      // stands for a read-only data folder.
      {"no log folder", [](const auto& root) { vantorix::testing::WriteFile(root / "log", "x"); }},
      {"a full disk",
       [](const auto& root) {
         // /dev/full can be opened, but each write to it fails with "no space left", so this case
         // fails at the write and not at the open.
         std::filesystem::create_directories(root / "log");
         std::filesystem::create_symlink("/dev/full", root / "log" / "database.log");
       }},
  };
  for (const auto& c : cases) {
    TempFolder other;
    c.prepare(other.path());
    logger().SetLogDirectory(other.path());
    // The case without a log folder turns file logging off, so it has to be turned on again for
    // the next one.
    logger().SetFileLoggingEnabled(true);
    StderrPipe stderr_pipe;
    VLOG_INFO(DATABASE, "first record");
    VLOG_WARN(DATABASE, "second record");  // during the back-off, or with files off
    const std::string err = stderr_pipe.Take();
    // The line breaks inside the raw string are part of the pattern, and the anchors cover the
    // whole output, so nothing but the two records may appear.
    EXPECT_THAT(err, ::testing::ContainsRegex(
                         R"(^\[[^]]+\] \[INFO\] \[database\] \[logger_test.cpp:[0-9]+\] first record
\[[^]]+\] \[WARN\] \[database\] \[logger_test.cpp:[0-9]+\] second record
$)")) << c.what;
  }
}

TEST_F(LoggerTest, ARecordThatDoesNotFitLeavesNoPartOfItInTheFile) {
  VLOG_INFO(DATABASE, "a whole record");
  const auto file = LogFolder() / "database.log";
  const auto size = std::filesystem::file_size(file);
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit returns an error instead of ending the process.
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered; it can be raised again as long as the hard limit stays.
  small.rlim_cur = size + 40;  // room for the start of the next record only
  ::setrlimit(RLIMIT_FSIZE, &small);
  StderrPipe stderr_pipe;  // a pipe: the file-size limit does not reach it
  VLOG_INFO(DATABASE, "a record far longer than the forty bytes the file can still take, so it is cut");
  const std::string err = stderr_pipe.Take();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // The same size as before means that the bytes which did fit were taken back out of the file.
  EXPECT_EQ(std::filesystem::file_size(file), size);
  EXPECT_EQ(Messages("database.log"), std::vector<std::string>{"a whole record"});
  EXPECT_THAT(err, ::testing::HasSubstr("so it is cut\n"));
}

TEST_F(LoggerTest, ConsoleMirrorAndTheEnvironmentSwitch) {
  // Letter case does not matter, but the value is not trimmed, so " true" leaves the mirror off.
  const std::pair<const char*, bool> cases[] = {{"TRUE", true}, {"on", true}, {" true", false}, {"2", false}};
  for (const auto& [value, on] : cases) {
    // Off before each row, so that a mirror left on by the row before cannot pass for this one's
    // result.
    logger().SetConsoleEnabled(false);
    ::setenv("DEV_VERBOSE_CONSOLE", value, 1);
    logger().SetApplicationName("VantorixService");
    ::testing::internal::CaptureStdout();
    VLOG_INFO(SERVICE_MAIN, "mirrored?");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[INFO] [service_main]") != std::string::npos, on) << value;
  }
  ::unsetenv("DEV_VERBOSE_CONSOLE");
  logger().SetConsoleEnabled(false);
}

TEST_F(LoggerTest, SetRotationLimitsIgnoresZeros) {
  logger().SetRotationLimits(120, 2);
  logger().SetRotationLimits(0, 0);
  for (int i = 0; i < 30; ++i) VLOG_INFO(HTTP_SERVER, "padding padding padding {}", i);
  // A record takes about 95 bytes, so every second one passes 120 and 30 records rotate about 15
  // times. Exactly two archives left shows that both earlier limits still hold.
  EXPECT_EQ(Archives().size(), 2u);
}

// Many writers, rotation and setters at once; run under ThreadSanitizer too.
TEST_F(LoggerTest, ConcurrentWritersAndSettersLoseNoRecord) {
  // Each of the two counted categories gets 900 records of under 80 bytes, about 17 archives at
  // this size, so pruning at 50 removes none of them.
  logger().SetRotationLimits(4096, 50);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;
  std::atomic<bool> done{false};
  std::thread setter([&] {
    int i = 0;
    while (!done.load()) {
      // Only SENSORS has its level switched, and its records are not counted. The global level is
      // always set to TRACE, so the counted categories are never filtered.
      logger().SetCategoryLevel(SENSORS, (i % 2) ? std::optional<int>(LogLevel::ERROR) : std::nullopt);
      logger().SetGlobalLevel(LogLevel::TRACE);
      logger().SetApplicationName(i % 2 ? "Vantorix" : "VantorixService");
      logger().SetRotationLimits(4096 + (i % 3), 50);
      logger().SetConsoleEnabled(false);
      (void)logger().GetLogDirectory();
      ++i;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Odd threads write to one file and even threads to the other, so three writers compete
        // for each.
        VLOG_INFO(t % 2 ? DATABASE : CHE_ENGINE, "t{} r{:04}", t, i);
        VLOG_DEBUG(SENSORS, "noise {}", i);
        if (i % 100 == 0) VLOG_WARN(NETWORK, "warn {}", i);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set after the writers have ended, so the settings keep changing for as long as records are
  // being written.
  done = true;
  setter.join();

  std::set<std::string> seen;
  std::vector<std::filesystem::path> files = Archives();
  files.push_back(LogFolder() / "database.log");
  files.push_back(LogFolder() / "che_engine.log");
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    // Skips the archives of the other categories, whose records would add to the count.
    if (name.rfind("database", 0) != 0 && name.rfind("che_engine", 0) != 0) continue;
    for (const auto& line : Lines(f)) seen.insert(line.substr(line.rfind("] ") + 2));
  }
  // Thread and record number make each text unique, so 6 x 300 = 1800 different texts mean that
  // none was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace Vantorix
