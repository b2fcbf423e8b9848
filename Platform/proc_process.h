#pragma once
// Per-process facts from procfs below the system root: the process list and the
// per-process files stat, status, statm, io, cmdline and the exe link.
//
// Contract
// - Parsers are pure functions over the file's text; they never throw and give
//   an empty optional for text they cannot read.
// - A process is identified by (pid, start_time_ticks): the kernel may hand a pid
//   to a new process as soon as the old one is reaped.
// - A pinned ProcessHandle (Open) holds an open descriptor of the process's /proc
//   directory. Reads through it name files relative to that descriptor, so once
//   the process has exited they fail (ESRCH/ENOENT) even when its pid has been
//   reused: a stale handle never reads another process's files. It is for short
//   use: one descriptor per process would run a table of thousands of processes
//   into the descriptor limit.
// - An unpinned ProcessHandle (ForPid) holds no descriptor between reads: each
//   read opens <root>/proc/<pid>/<file> by path. After the pid is reused it reads
//   the new process's files, so its owner checks identity (the start time of
//   ReadStat) before trusting other figures.
// - A failed read leaves its errno in LastError(). Only ENOENT and ESRCH mean the
//   process has gone (IsGoneError); anything else (EMFILE, ENFILE, EACCES, ENOMEM)
//   says nothing about the process.
// - Strings (comm, paths) are the kernel's bytes, unchanged; callers sanitise them
//   before they enter a message.
// - Everything here is thread-safe; a ProcessHandle is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

// The fields of /proc/<pid>/stat this system uses.
struct ProcStat {
  std::uint32_t pid = 0;
  std::string comm;  // executable name as the kernel keeps it (at most 15 bytes)
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t utime_ticks = 0;  // user time, clock ticks (ClockTicksPerSecond)
  std::uint64_t stime_ticks = 0;  // kernel time, clock ticks
  // User and kernel time of the children this process waited for (reaped),
  // clock ticks: work of processes that may have lived too briefly to list.
  std::uint64_t cutime_ticks = 0;
  std::uint64_t cstime_ticks = 0;
  std::uint32_t num_threads = 0;
  std::uint64_t start_time_ticks = 0;  // clock ticks after boot
  std::uint64_t rss_pages = 0;
};

// The memory fields of /proc/<pid>/status (absent lines read as 0).
struct ProcStatus {
  std::string name;
  std::uint32_t ppid = 0;
  std::uint32_t threads = 0;
  std::uint64_t vm_size_bytes = 0;
  std::uint64_t vm_rss_bytes = 0;
  std::uint64_t rss_anon_bytes = 0;
  std::uint64_t rss_file_bytes = 0;
  std::uint64_t rss_shmem_bytes = 0;
  std::uint64_t vm_data_bytes = 0;
  std::uint64_t vm_swap_bytes = 0;
};

// /proc/<pid>/statm, converted from pages to bytes.
struct ProcStatm {
  std::uint64_t size_bytes = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t shared_bytes = 0;  // resident file-backed and shared memory
  std::uint64_t text_bytes = 0;
  std::uint64_t data_bytes = 0;  // data and stack
};

// /proc/<pid>/io.
struct ProcIo {
  std::uint64_t rchar = 0;
  std::uint64_t wchar = 0;
  std::uint64_t read_bytes = 0;   // bytes fetched from storage
  std::uint64_t write_bytes = 0;  // bytes sent to storage
  std::uint64_t cancelled_write_bytes = 0;
};

std::optional<ProcStat> ParseProcStat(std::string_view text);
std::optional<ProcStatus> ParseProcStatus(std::string_view text);
std::optional<ProcStatm> ParseProcStatm(std::string_view text, std::uint64_t page_size_bytes);
std::optional<ProcIo> ParseProcIo(std::string_view text);
// NUL-separated arguments; a trailing NUL does not make an empty argument.
std::vector<std::string> ParseCmdline(std::string_view text);

// Every numeric entry of <root>/proc, in directory order; empty when proc cannot
// be read, with the errno in *error when error is given (0 on success).
std::vector<std::uint32_t> ListProcessIds(int* error = nullptr);

// True for the errors that mean a process no longer exists (ENOENT, ESRCH).
bool IsGoneError(int error) noexcept;

std::uint64_t ClockTicksPerSecond();
std::uint64_t PageSizeBytes();

class ProcessHandle {
 public:
  ProcessHandle() = default;
  // Pinned: opens <root>/proc/<pid>; empty when the process does not exist (or
  // cannot be opened).
  static std::optional<ProcessHandle> Open(std::uint32_t pid);
  // Unpinned: names <root>/proc/<pid> and opens nothing until a read.
  static ProcessHandle ForPid(std::uint32_t pid);

  ProcessHandle(ProcessHandle&&) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&&) noexcept = default;

  bool valid() const { return fd_.Valid() || !path_.empty(); }
  bool pinned() const { return fd_.Valid(); }
  // False once the process has exited (its directory no longer resolves).
  // One cheap lookup that needs no descriptor; it does not notice files
  // rewritten in place (nor, unpinned, a reused pid).
  bool IsAlive() const;
  std::uint32_t pid() const { return pid_; }
  void Close();
  // errno of the last read that failed; 0 after a read that succeeded.
  int LastError() const { return last_error_; }

  // Whole content of one file of the process's directory ("stat", "fdinfo/3");
  // empty when it cannot be read (process gone, no permission).
  std::optional<std::string> ReadFile(const char* name) const;
  // Target of a link of the process's directory ("exe", "fd/3"); empty on failure.
  std::optional<std::string> ReadLink(const char* name) const;
  // Names of the entries of a sub-directory ("fd", "fdinfo"), without . and ..
  std::vector<std::string> ListDirectory(const char* name) const;

  std::optional<ProcStat> ReadStat() const;
  std::optional<ProcStatus> ReadStatus() const;
  std::optional<ProcStatm> ReadStatm() const;
  std::optional<ProcIo> ReadIo() const;
  std::vector<std::string> ReadCmdline() const;

 private:
  // A descriptor of one file of the process's directory, or -1 with last_error_ set.
  int OpenEntry(const char* name, int flags) const;
  // Reads a one-line file and hands its text to parse; empty when unreadable.
  template <typename Parse>
  auto ReadOneLine(const char* name, Parse&& parse) const -> decltype(parse(std::string_view()));

  UniqueFd fd_;       // pinned: the process's directory
  std::string path_;  // unpinned: "<root>/proc/<pid>/"
  std::uint32_t pid_ = 0;
  mutable int last_error_ = 0;
};

}  // namespace vantorix::platform
