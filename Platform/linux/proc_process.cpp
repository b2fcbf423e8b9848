/*
 * Lists processes and reads their details from the proc file system. ListProcessIds finds the IDs;
 * a ProcessHandle then reaches one process's entries through an open folder descriptor or a stored
 * path prefix, and its Read methods hand the text to Parse functions that touch no files
 * themselves. A failed open or read leaves its errno value in last_error_, where IsGoneError can
 * tell a process that has exited from other failures.
 */
#include "Platform/proc_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "Platform/linux/text_fields.h"
#include "Platform/paths.h"

namespace vantorix::platform {

namespace {

// Walks the blank-separated fields of a one-line file without gathering them:
// the stat and statm of every process are parsed at every refresh.
class FieldCursor {
 public:
  // Keeps a view, so the text must outlive the cursor and the fields taken from it.
  explicit FieldCursor(std::string_view text) : text_(text) {}
  // The next field; empty once none is left.
  std::string_view Next() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !IsBlank(text_[pos_])) ++pos_;
    // At the end start equals the text's size, which substr accepts and answers with an empty
    // view.
    return text_.substr(start, pos_ - start);
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ..." where comm may itself hold blanks and ')'.
  const auto open = text.find('(');
  // Searching from the back finds the bracket that ends comm: "7 (a) b) S 1" gives "a) b".
  // Stopping at the first ')' would shift the later fields.
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  if (!ParseUnsigned(Trim(text.substr(0, open)), stat.pid)) return std::nullopt;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the comm, numbered from 3 (state) as in proc(5), up to rss (24).
  std::string_view fields[22];
  FieldCursor cursor(text.substr(close + 1));
  for (auto& field : fields) {
    field = cursor.Next();
    // A line with fewer than 22 fields after comm is refused as a whole.
    if (field.empty()) return std::nullopt;
  }
  // Turns a proc(5) number into an index: field 14, utime, is fields[11].
  auto field = [&](int number) { return fields[static_cast<std::size_t>(number - 3)]; };
  stat.state = field(3)[0];
  if (!ParseUnsigned(field(4), stat.ppid) || !ParseUnsigned(field(14), stat.utime_ticks) ||
      !ParseUnsigned(field(15), stat.stime_ticks) || !ParseUnsigned(field(20), stat.num_threads) ||
      !ParseUnsigned(field(22), stat.start_time_ticks)) {
    return std::nullopt;
  }
  // cutime and cstime are signed in the kernel's text; never negative in practice.
  std::int64_t children = 0;
  // Unlike the fields above, these do not reject the line: a value that is unreadable or not
  // positive leaves the member as it was.
  if (ParseSigned(field(16), children) && children > 0) stat.cutime_ticks = static_cast<std::uint64_t>(children);
  if (ParseSigned(field(17), children) && children > 0) stat.cstime_ticks = static_cast<std::uint64_t>(children);
  std::int64_t rss = 0;
  if (ParseSigned(field(24), rss) && rss > 0) stat.rss_pages = static_cast<std::uint64_t>(rss);
  return stat;
}

std::optional<ProcStatus> ParseProcStatus(std::string_view text) {
  ProcStatus status;
  // One line with a colon is enough for a result, even if its key is not used here.
  bool any = false;
  ForEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    any = true;
    if (key == "Name") {
      status.name = std::string(value);
    } else if (key == "PPid") {
      ParseUnsigned(value, status.ppid);
    } else if (key == "Threads") {
      ParseUnsigned(value, status.threads);
    } else if (key == "VmSize") {
      // Kernel threads have no Vm or Rss lines, so these members keep their initial values.
      status.vm_size_bytes = ParseKbValue(value);
    } else if (key == "VmRSS") {
      status.vm_rss_bytes = ParseKbValue(value);
    } else if (key == "RssAnon") {
      status.rss_anon_bytes = ParseKbValue(value);
    } else if (key == "RssFile") {
      status.rss_file_bytes = ParseKbValue(value);
    } else if (key == "RssShmem") {
      status.rss_shmem_bytes = ParseKbValue(value);
    } else if (key == "VmData") {
      status.vm_data_bytes = ParseKbValue(value);
    } else if (key == "VmSwap") {
      status.vm_swap_bytes = ParseKbValue(value);
    }
  });
  if (!any) return std::nullopt;
  return status;
}

std::optional<ProcStatm> ParseProcStatm(std::string_view text, std::uint64_t page_size_bytes) {
  std::uint64_t pages[6] = {};
  FieldCursor cursor(text);
  for (std::uint64_t& value : pages) {
    if (!ParseUnsigned(cursor.Next(), value)) return std::nullopt;
  }
  ProcStatm statm;
  // The text counts pages: "100 25 10 4 0 30" with 4096-byte pages gives 102400 resident bytes.
  // The fifth column, pages[4], is skipped because Linux reports it as 0.
  statm.size_bytes = pages[0] * page_size_bytes;
  statm.resident_bytes = pages[1] * page_size_bytes;
  statm.shared_bytes = pages[2] * page_size_bytes;
  statm.text_bytes = pages[3] * page_size_bytes;
  statm.data_bytes = pages[5] * page_size_bytes;
  return statm;
}

std::optional<ProcIo> ParseProcIo(std::string_view text) {
  ProcIo io;
  int found = 0;
  ForEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    std::uint64_t* target = nullptr;
    if (key == "rchar")
      target = &io.rchar;
    else if (key == "wchar")
      target = &io.wchar;
    else if (key == "read_bytes")
      target = &io.read_bytes;
    else if (key == "write_bytes")
      target = &io.write_bytes;
    else if (key == "cancelled_write_bytes")
      target = &io.cancelled_write_bytes;
    // Counts the values that parsed; one is enough for a result, and the lines may come in any
    // order.
    if (target != nullptr && ParseUnsigned(value, *target)) ++found;
  });
  if (found == 0) return std::nullopt;
  return io;
}

// Each argument ends in a NUL, so "ls\0-l\0" gives two and the last NUL opens no third. Empty
// arguments in between are kept, a tail without a NUL still counts, and empty text, as for a
// kernel thread, gives an empty list.
std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::uint32_t> ListProcessIds(int* error) {
  std::vector<std::uint32_t> pids;
  const std::string proc = SysPath("proc").string();
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) {
    if (error != nullptr) *error = errno;
    return pids;
  }
  // readdir returns null both at the end and on failure, and errno alone tells which, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // proc also holds entries such as "self" and "meminfo"; process folders start with a digit.
    if (name[0] >= '0' && name[0] <= '9') {
      std::uint32_t pid = 0;
      if (ParseUnsigned(name, pid)) pids.push_back(pid);
    }
    errno = 0;
  }
  // Saved before closedir can overwrite it.
  const int read_error = errno;
  ::closedir(dir);
  // Success stores 0. After a read error the IDs found so far are still returned, so callers who
  // need the full list must check this.
  if (error != nullptr) *error = read_error;
  return pids;
}

// Opening the folder of a process that has exited gives ENOENT, while reading through a descriptor
// opened earlier can give ESRCH.
bool IsGoneError(int error) noexcept { return error == ENOENT || error == ESRCH; }

std::uint64_t ClockTicksPerSecond() {
  // Asked once and then reused; 100 steps in if sysconf gives no positive value. At 100 ticks a
  // second, 250 ticks are 2.5 seconds.
  static const std::uint64_t ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{100};
  }();
  return ticks;
}

std::uint64_t PageSizeBytes() {
  static const std::uint64_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{4096};
  }();
  return size;
}

// The open descriptor stays tied to this process: if the ID is reused after it exits, lookups
// through it fail instead of reaching the newcomer.
std::optional<ProcessHandle> ProcessHandle::Open(std::uint32_t pid) {
  const std::string path = SysPath("proc/" + std::to_string(pid)).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ProcessHandle handle;
  handle.fd_.Reset(fd);
  handle.pid_ = pid;
  return handle;
}

// Opens nothing, so it succeeds even for an ID not in use. Each later call looks the number up
// afresh and reaches whichever process holds it then.
ProcessHandle ProcessHandle::ForPid(std::uint32_t pid) {
  ProcessHandle handle;
  // The trailing slash lets entry names be appended directly.
  handle.path_ = SysPath("proc/" + std::to_string(pid)).string() + '/';
  handle.pid_ = pid;
  return handle;
}

void ProcessHandle::Close() {
  // With both ways in cleared, later opens and reads fail with EBADF; pid_ is kept.
  fd_.Reset();
  path_.clear();
}

int ProcessHandle::OpenEntry(const char* name, int flags) const {
  int fd = -1;
  // The descriptor takes precedence over the path. The caller owns the returned descriptor and
  // must close it.
  if (fd_.Valid()) {
    fd = ::openat(fd_.Get(), name, flags);
  } else if (!path_.empty()) {
    fd = ::open((path_ + name).c_str(), flags);
  } else {
    errno = EBADF;
  }
  // Copied at once, before another call can change errno; success resets it to 0.
  last_error_ = fd < 0 ? errno : 0;
  return fd;
}

bool ProcessHandle::IsAlive() const {
  // Tests that the entry exists, so a zombie counts as alive until its parent reaps it.
  // last_error_ is left alone.
  if (fd_.Valid()) return ::faccessat(fd_.Get(), "stat", F_OK, 0) == 0;
  return !path_.empty() && ::access((path_ + "stat").c_str(), F_OK) == 0;
}

std::optional<std::string> ProcessHandle::ReadFile(const char* name) const {
  // O_NOFOLLOW makes an entry that is itself a symbolic link, such as "exe", fail with ELOOP;
  // ReadLink handles those.
  const int fd = OpenEntry(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  auto text = ReadAllFromFd(fd);
  // Must come before close, which may change errno.
  if (!text) last_error_ = errno;
  ::close(fd);
  return text;
}

std::optional<std::string> ProcessHandle::ReadLink(const char* name) const {
  char buffer[4096];
  ssize_t n = -1;
  if (fd_.Valid()) {
    n = ::readlinkat(fd_.Get(), name, buffer, sizeof(buffer));
  } else if (!path_.empty()) {
    n = ::readlink((path_ + name).c_str(), buffer, sizeof(buffer));
  } else {
    errno = EBADF;
  }
  if (n < 0) {
    last_error_ = errno;
    return std::nullopt;
  }
  last_error_ = 0;
  // readlink cuts a long target without notice, so a full buffer may be incomplete and is refused.
  // last_error_ stays 0 in that case, and 4095 bytes is the longest target returned.
  if (static_cast<std::size_t>(n) >= sizeof(buffer)) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::vector<std::string> ProcessHandle::ListDirectory(const char* name) const {
  std::vector<std::string> entries;
  const int fd = OpenEntry(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  // On success the stream takes over the descriptor and closedir closes it; on failure it still
  // belongs to this method.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    last_error_ = errno;
    ::close(fd);
    return entries;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    entries.emplace_back(entry_name);
  }
  ::closedir(dir);
  return entries;
}

// parse must return an optional, since failures return nullopt as its type. It sees a view of a
// local buffer, so its result must own what it keeps, as ParseProcStat does by copying comm.
template <typename Parse>
auto ProcessHandle::ReadOneLine(const char* name, Parse&& parse) const -> decltype(parse(std::string_view())) {
  // stat and statm are one line each, which the kernel writes whole at the
  // first read: a stack buffer spares the heap. A line that fills the buffer
  // (never seen) is read again whole.
  char buffer[2048];
  const int fd = OpenEntry(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  ssize_t n;
  // A signal can interrupt the read before any data arrives; it is then simply repeated.
  do {
    n = ::read(fd, buffer, sizeof(buffer));
  } while (n < 0 && errno == EINTR);
  if (n < 0) last_error_ = errno;
  ::close(fd);
  if (n < 0) return std::nullopt;
  // Up to 2047 bytes the text is known to be whole. At 2048 it may be cut, so ReadFile opens the
  // entry anew.
  if (static_cast<std::size_t>(n) < sizeof(buffer)) return parse(std::string_view(buffer, static_cast<std::size_t>(n)));
  const auto text = ReadFile(name);
  if (!text) return std::nullopt;
  return parse(std::string_view(*text));
}

std::optional<ProcStat> ProcessHandle::ReadStat() const {
  return ReadOneLine("stat", [](std::string_view text) { return ParseProcStat(text); });
}

std::optional<ProcStatus> ProcessHandle::ReadStatus() const {
  const auto text = ReadFile("status");
  if (!text) return std::nullopt;
  return ParseProcStatus(*text);
}

std::optional<ProcStatm> ProcessHandle::ReadStatm() const {
  return ReadOneLine("statm", [](std::string_view text) { return ParseProcStatm(text, PageSizeBytes()); });
}

std::optional<ProcIo> ProcessHandle::ReadIo() const {
  const auto text = ReadFile("io");
  // Linux restricts this entry, so other users' processes often give nullopt here.
  if (!text) return std::nullopt;
  return ParseProcIo(*text);
}

std::vector<std::string> ProcessHandle::ReadCmdline() const {
  const auto text = ReadFile("cmdline");
  // An empty list also stands for an empty command line; last_error_ is 0 in that case and nonzero
  // after a failed open.
  if (!text) return {};
  return ParseCmdline(*text);
}

}  // namespace vantorix::platform
