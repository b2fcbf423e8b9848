/*
 * Gives a test its own procfs tree on disk that it can edit while a monitor reads it. The
 * constructor copies a named fixture to a temporary folder and points the process-wide system root
 * there; the destructor undoes both. The root goes back to "/" and not to its previous value, so
 * lifetimes of two fixtures must not overlap.
 */
#pragma once
// A writable copy of a fixture procfs tree, installed as the system root.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/paths.h"
#include "support/build_paths.h"

namespace vantorix::testing {

class ProcFixture {
 public:
  explicit ProcFixture(const std::string& name) {
    // The pid separates test programs running at once, the counter separates fixtures within one
    // program.
    root_ = std::filesystem::temp_directory_path() /
            ("vantorix-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A run that died before its destructor may have left a folder under a reused pid.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Links are copied as links, so their targets need not exist on the host.
    std::filesystem::copy(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "process" / name, root_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    platform::SetSystemRoot(root_);
  }
  ~ProcFixture() {
    platform::SetSystemRoot("/");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path Root() const { return root_; }
  std::filesystem::path Proc(const std::string& relative = "") const { return root_ / "proc" / relative; }

  void Write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories((root_ / "proc" / relative).parent_path());
    std::ofstream(root_ / "proc" / relative, std::ios::trunc) << text;
  }

  // cutime and cstime: time of the children the process reaped.
  static std::string StatLine(std::uint32_t pid, const std::string& comm, std::uint32_t ppid, std::uint64_t utime,
                              std::uint64_t stime, std::uint64_t start, std::uint64_t cutime = 0,
                              std::uint64_t cstime = 0) {
    // Field positions matter to parsers: utime, stime, cutime and cstime are fields 14 to 17 and
    // the start time is field 22, all in clock ticks.
    return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560 100 0 0 0 " +
           std::to_string(utime) + " " + std::to_string(stime) + " " + std::to_string(cutime) + " " +
           std::to_string(cstime) + " 20 0 1 0 " + std::to_string(start) +
           " 100000000 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  }
  void WriteStat(std::uint32_t pid, const std::string& comm, std::uint32_t ppid, std::uint64_t utime,
                 std::uint64_t stime, std::uint64_t start, std::uint64_t cutime = 0, std::uint64_t cstime = 0) const {
    Write(std::to_string(pid) + "/stat", StatLine(pid, comm, ppid, utime, stime, start, cutime, cstime));
  }

  // Resident, all of it private (4 KiB pages).
  void WriteStatm(std::uint32_t pid, std::uint64_t rss_kb) const {
    // Sizes are in pages: 4096 kB becomes 1024, and a remainder below 4 kB is dropped.
    Write(std::to_string(pid) + "/statm",
          "50000 " + std::to_string(rss_kb / 4) + " 0 10 0 " + std::to_string(rss_kb / 4) + " 0\n");
  }

  void Remove(std::uint32_t pid) const { std::filesystem::remove_all(root_ / "proc" / std::to_string(pid)); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

}  // namespace vantorix::testing
