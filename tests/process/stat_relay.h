#pragma once
// StatRelay: the stat files of chosen processes of a ProcFixture, answered by
// the test while the monitor reads them, so that the tree can change at a
// known point between two reads of one refresh.
//
// Each stat becomes a FIFO. A read of it waits in open until the relay takes
// it; the relay notes the answer (the process's row as it stands), runs the
// test's step with the pid being read (which may end processes and change
// rows), and only then answers. The read that triggers a change therefore
// still sees the tree from before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/unique_fd.h"
#include "process/proc_fixture.h"

namespace vantorix::testing {

struct StatRow {
  std::string comm;
  std::uint32_t ppid = 0;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t start = 0;
  std::uint64_t cutime = 0;  // reaped children's time
};

class StatRelay {
 public:
  using Rows = std::map<std::uint32_t, StatRow>;
  // Runs on a relay thread, one read at a time, as the read of pid is taken.
  using Step = std::function<void(std::uint32_t pid, Rows& rows)>;

  StatRelay(const ProcFixture& fixture, Rows rows, Step step)
      : fixture_(fixture), folder_(fixture.Root() / "relay"), rows_(std::move(rows)), step_(std::move(step)) {
    std::filesystem::create_directories(folder_);
    for (const auto& [pid, row] : rows_) Renew(pid);
    for (const auto& [pid, row] : rows_) threads_.emplace_back([this, pid = pid] { Serve(pid); });
  }

  // Stops the relay; each process still in the tree keeps its last row as a
  // plain stat file.
  ~StatRelay() {
    stopping_ = true;
    std::vector<platform::UniqueFd> wake;  // a reader lets a thread waiting in open go
    for (const auto& [pid, row] : rows_) wake.emplace_back(::open(Fifo(pid).c_str(), O_RDONLY | O_NONBLOCK));
    for (std::thread& thread : threads_) thread.join();
    for (const auto& [pid, row] : rows_) {
      if (!std::filesystem::exists(fixture_.Proc(std::to_string(pid)))) continue;
      std::filesystem::remove(fixture_.Proc(std::to_string(pid) + "/stat"));
      fixture_.WriteStat(pid, row.comm, row.ppid, row.utime, row.stime, row.start, row.cutime);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  StatRelay(const StatRelay&) = delete;
  StatRelay& operator=(const StatRelay&) = delete;

 private:
  // Kept outside the process's folder: a step may remove that folder while
  // a relay thread waits on the FIFO.
  std::filesystem::path Fifo(std::uint32_t pid) const { return folder_ / std::to_string(pid); }

  // A fresh FIFO behind the process's stat: the reader just answered may
  // still hold the old one open, and only the next read may meet the next
  // open of the relay.
  void Renew(std::uint32_t pid) const {
    const std::filesystem::path next = folder_ / (std::to_string(pid) + ".next");
    ::mkfifo(next.c_str(), 0600);
    std::filesystem::rename(next, Fifo(pid));
    if (!std::filesystem::exists(fixture_.Proc(std::to_string(pid)))) return;
    const std::filesystem::path link = fixture_.Proc(std::to_string(pid) + "/stat.next");
    std::filesystem::create_hard_link(Fifo(pid), link);
    std::filesystem::rename(link, fixture_.Proc(std::to_string(pid) + "/stat"));
  }

  void Serve(std::uint32_t pid) {
    while (!stopping_) {
      const platform::UniqueFd writer(::open(Fifo(pid).c_str(), O_WRONLY | O_CLOEXEC));  // waits for a reader
      if (!writer) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopping_) return;
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        const StatRow& row = rows_.at(pid);
        answer = ProcFixture::StatLine(pid, row.comm, row.ppid, row.utime, row.stime, row.start, row.cutime);
        step_(pid, rows_);
        Renew(pid);
      }
      // The reader waits in read until this arrives; closing the writer then
      // ends its file.
      if (::write(writer.Get(), answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    }
  }

  const ProcFixture& fixture_;
  const std::filesystem::path folder_;
  std::mutex mutex_;
  Rows rows_;  // mutex_
  Step step_;  // mutex_
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vantorix::testing
