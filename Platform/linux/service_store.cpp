/*
 * Keeps each service as a folder of small files: a definition, the latest status, a status history
 * and a lock, next to the control socket. Definition and status are key=value text that is
 * replaced whole, while history grows by one line of eight numbers per report. The read and write
 * functions take no lock themselves, so a caller that changes a status holds the descriptor from
 * LockService from its read to its write. A stored status carries a pid with its start time, which
 * is later compared with /proc to tell whether that process still runs.
 */
#include "Platform/linux/service_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "Platform/atomic_file.h"
#include "Platform/linux/fd_write.h"
#include "Platform/paths.h"
#include "Platform/safe_file.h"

namespace vantorix::platform::service_store {
namespace {

constexpr std::size_t kMaxNameLength = 80;
constexpr std::uint64_t kMaxStoreFileBytes = 1 << 20;

// key=value lines; later keys replace earlier ones.
std::vector<std::pair<std::string, std::string>> ParseKeyValues(std::string_view text) {
  // Duplicates stay in the list in file order; the replacing happens in the callers, which assign
  // each pair in turn.
  std::vector<std::pair<std::string, std::string>> result;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline gives npos: the line is then the whole rest, and the emptied
    // text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t eq = line.find('=');
    // Lines without '=' or with nothing before it are skipped. Only the first '=' splits, so
    // "ImagePath=/opt/a=b" keeps "/opt/a=b" as its value.
    if (eq == std::string_view::npos || eq == 0) continue;
    result.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return result;
}

template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  // The whole text must be the number. "12x" returns false although 12 has been stored in *out,
  // while empty or out-of-range text leaves *out as it was.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

bool IsValidServiceName(std::string_view name) {
  // Both dot names would pass the character test below, but they mean the services folder itself
  // and its parent.
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  for (char c : name) {
    // Compared as plain ranges, so the locale plays no part, and '/' and bytes outside ASCII are
    // refused.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// These helpers do not check the name; IsValidServiceName has to have accepted it before.
std::filesystem::path ServiceFolder(std::string_view name) { return ServicesFolder() / std::string(name); }
std::filesystem::path DefinitionPath(std::string_view name) { return ServiceFolder(name) / "definition"; }
std::filesystem::path ControlSocketPath(std::string_view name) { return ServiceFolder(name) / "control.sock"; }

bool ControlSocketAddress(std::string_view name, UniqueFd* folder_holder, ::sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::string path = ControlSocketPath(name).string();
  // The comparison is >= because the terminating NUL must fit too: with the 108 bytes of Linux,
  // 107 characters still fit directly and 108 take the detour.
  if (path.size() >= sizeof(address->sun_path)) {
    // The process's own descriptor table, not the system root.
    *folder_holder = UniqueFd(::open(ServiceFolder(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*folder_holder) return false;
    // With descriptor 7 this is /proc/self/fd/7/control.sock, short however deep the folder lies,
    // but meaningful in this process only.
    path = fmt::format("/proc/self/fd/{}/control.sock", folder_holder->Get());
    if (path.size() >= sizeof(address->sun_path)) return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The flock belongs to this one open of the file and lasts until the returned descriptor is
// closed. A second call for the same service opens the file anew, so it blocks even in the thread
// that already holds the lock.
UniqueFd LockService(std::string_view name) {
  const auto path = ServiceFolder(name) / "lock";
  // O_CLOEXEC keeps a program started under the lock from inheriting the descriptor, which would
  // hold the lock for as long as that program runs. O_CREAT makes the file but not its folder.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fd;
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    // A signal only interrupts the wait, so it is resumed; any other error gives an invalid
    // descriptor, which callers must read as "not locked".
    if (errno != EINTR) return UniqueFd();
  }
  return fd;
}

std::optional<std::string> ReadStoreFile(const std::filesystem::path& path) {
  return ReadRegularFileText(path, kMaxStoreFileBytes);
}

bool ReplaceStoreFile(const std::filesystem::path& path, std::string_view content) {
  // The error text is dropped; callers learn only that the replacement failed.
  std::string error;
  return WriteFileAtomically(path, content, &error, 0644);
}

// The service name is not written: it is the folder's name, and ParseDefinition gets it as an
// argument.
std::string SerializeDefinition(const ServiceDefinition& d) {
  return fmt::format("DisplayName={}\nDescription={}\nImagePath={}\nStartType={}\nType={}\n", d.display_name,
                     d.description, d.executable.string(), d.start_type, d.service_type);
}

std::optional<ServiceDefinition> ParseDefinition(std::string_view name, std::string_view text) {
  ServiceDefinition d;
  d.name = std::string(name);
  for (auto& [key, value] : ParseKeyValues(text)) {
    if (key == "DisplayName")
      d.display_name = value;
    else if (key == "Description")
      d.description = value;
    else if (key == "ImagePath")
      d.executable = value;
    else if (key == "StartType")
      ParseNumber(value, &d.start_type);
    else if (key == "Type")
      ParseNumber(value, &d.service_type);
  }
  // ImagePath is the one key a definition must have; unknown keys are ignored and other missing
  // ones keep their defaults.
  if (d.executable.empty()) return std::nullopt;
  return d;
}

// The keys must match those in ParseStatus: one renamed on a single side is ignored there without
// an error, and its field keeps the default.
std::string SerializeStatus(const StoredStatus& s) {
  return fmt::format(
      "state={}\ncontrols={}\nexit_code={}\nspecific_exit_code={}\ncheckpoint={}\nwait_hint_ms={}\n"
      "type={}\npid={}\npid_start_ticks={}\ntime_ms={}\n",
      s.status.current_state, s.status.controls_accepted, s.status.win32_exit_code, s.status.service_specific_exit_code,
      s.status.checkpoint, s.status.wait_hint_ms, s.status.service_type, s.process_id, s.process_start_ticks,
      s.unix_time_ms);
}

std::optional<StoredStatus> ParseStatus(std::string_view text) {
  StoredStatus s;
  // The last "state" line decides: an unreadable one after a good one makes the whole status
  // invalid.
  bool has_state = false;
  for (auto& [key, value] : ParseKeyValues(text)) {
    if (key == "state")
      has_state = ParseNumber(value, &s.status.current_state);
    else if (key == "controls")
      ParseNumber(value, &s.status.controls_accepted);
    else if (key == "exit_code")
      ParseNumber(value, &s.status.win32_exit_code);
    else if (key == "specific_exit_code")
      ParseNumber(value, &s.status.service_specific_exit_code);
    else if (key == "checkpoint")
      ParseNumber(value, &s.status.checkpoint);
    else if (key == "wait_hint_ms")
      ParseNumber(value, &s.status.wait_hint_ms);
    else if (key == "type")
      ParseNumber(value, &s.status.service_type);
    else if (key == "pid")
      ParseNumber(value, &s.process_id);
    else if (key == "pid_start_ticks")
      ParseNumber(value, &s.process_start_ticks);
    else if (key == "time_ms")
      ParseNumber(value, &s.unix_time_ms);
  }
  if (!has_state) return std::nullopt;
  return s;
}

// Nothing means either no readable file or a file without a usable state; the two cannot be told
// apart here.
std::optional<StoredStatus> ReadStatus(std::string_view name) {
  auto text = ReadStoreFile(ServiceFolder(name) / "status");
  if (!text) return std::nullopt;
  return ParseStatus(*text);
}

bool WriteStatus(std::string_view name, const StoredStatus& stored) {
  return ReplaceStoreFile(ServiceFolder(name) / "status", SerializeStatus(stored));
}

// The fields have no keys, so their order must stay the same as in ParseHistoryLine. Service type
// and process start time are left out.
std::string SerializeHistoryLine(const StoredStatus& s) {
  return fmt::format("{} {} {} {} {} {} {} {}\n", s.unix_time_ms, s.status.current_state, s.status.controls_accepted,
                     s.status.win32_exit_code, s.status.service_specific_exit_code, s.status.checkpoint,
                     s.status.wait_hint_ms, s.process_id);
}

// Expects the line without its newline, which would stay in the last field and make ParseNumber
// refuse it.
std::optional<RecordedStatus> ParseHistoryLine(std::string_view line) {
  RecordedStatus r;
  std::string_view fields[8];
  std::size_t count = 0;
  while (!line.empty() && count < 8) {
    std::size_t space = line.find(' ');
    fields[count++] = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  // Text left over after eight fields means a ninth, so longer lines are refused as well as
  // shorter ones.
  if (count != 8 || !line.empty()) return std::nullopt;
  bool ok = ParseNumber(fields[0], &r.unix_time_ms) && ParseNumber(fields[1], &r.status.current_state) &&
            ParseNumber(fields[2], &r.status.controls_accepted) && ParseNumber(fields[3], &r.status.win32_exit_code) &&
            ParseNumber(fields[4], &r.status.service_specific_exit_code) &&
            ParseNumber(fields[5], &r.status.checkpoint) && ParseNumber(fields[6], &r.status.wait_hint_ms) &&
            ParseNumber(fields[7], &r.process_id);
  if (!ok) return std::nullopt;
  return r;
}

bool AppendHistory(std::string_view name, const StoredStatus& stored) {
  const auto path = ServiceFolder(name) / "status-history";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return false;
  // One write per line: O_APPEND keeps concurrent lines whole.
  return linux_backend::WriteFully(fd.Get(), SerializeHistoryLine(stored)) == 0;
}

void ClearHistory(std::string_view name) {
  const auto path = ServiceFolder(name) / "status-history";
  // O_TRUNC empties the file in the open itself, so the descriptor needs no further use. A missing
  // file is created empty, and a failure is not reported.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
}

std::optional<std::uint64_t> ProcessStartTicks(int pid) {
  if (pid <= 0) return std::nullopt;
  // The live process table, not the system root: service processes are real
  // processes even when a test points the system root at a fixture tree.
  auto text = ReadStoreFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "4242 (my (x) app) S 1 ..." this leaves " S 1 ...".
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // rest: " S ppid ..." -> field 3 is the state, field 22 the start time.
  int field = 2;
  std::size_t pos = 0;
  std::string_view state_field, start_field;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 3) state_field = rest.substr(pos, end - pos);
    if (field == 22) {
      start_field = rest.substr(pos, end - pos);
      break;
    }
    pos = end;
  }
  // A zombie keeps its /proc entry until its parent collects it, so finding the file does not
  // prove the process is running.
  if (state_field.empty() || state_field == "Z" || state_field == "X" || state_field == "x") return std::nullopt;
  std::uint64_t ticks = 0;
  // A record with fewer than 22 fields leaves start_field empty, which fails here.
  if (!ParseNumber(start_field, &ticks)) return std::nullopt;
  return ticks;
}

bool IsRecordedProcessAlive(const StoredStatus& stored) {
  auto ticks = ProcessStartTicks(stored.process_id);
  if (!ticks) return false;
  // If pid 4242 was recorded with start time 1000 and now shows 9000, the number has been reused
  // and the answer is false. A recorded 0 means no start time is known, and then a live pid is
  // enough.
  return stored.process_start_ticks == 0 || *ticks == stored.process_start_ticks;
}

std::int64_t NowUnixMs() {
  using namespace std::chrono;
  // Wall-clock time, which can jump backwards when the system clock is set.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vantorix::platform::service_store
