/*
 * Attributes TCP traffic and open endpoints to processes, using two threads that meet in records_.
 * The traffic thread turns socket byte counters into deltas through sockets_ and adds them to the
 * holder's record. The poll thread counts endpoints, drops records of exited processes and turns
 * the accumulated bytes into rates. Both look up names, start times and socket holders before
 * taking table_mutex_, so slow /proc reads do not hold up callers, who receive copies. When the
 * administrator check fails only the poll thread runs, and byte counts stay zero.
 */
#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/elapsed.h"
#include "Core/shared-utils/logger.h"
#include "Platform/privileges.h"
#include "Platform/proc_process.h"
#include "Platform/socket_diag.h"
#include "Platform/thread_name.h"
#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

constexpr std::int64_t kRateZeroAfterNs = 6'000'000'000;
constexpr std::int64_t kMinuteNs = 60'000'000'000;
constexpr std::uint8_t kTcpListen = 10;

// Pid 0 also stands for a socket whose holder was not found, so such sockets never get a record.
bool Ignored(std::uint32_t pid) { return pid == 0 || pid == kSystemPid; }

}  // namespace

std::uint32_t NetworkPollIntervalMs(std::uint32_t process_poll_ms) {
  // Widened before multiplying so that a huge setting cannot wrap round to a small interval. A
  // setting of 500 gives 2,500 and is raised to 5,000; 2,000 gives 10,000; 20,000 gives 100,000
  // and is cut to 60,000.
  const std::uint64_t interval = static_cast<std::uint64_t>(process_poll_ms) * 5;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(interval, 5000, 60000));
}

NetworkProcessMonitor::NetworkProcessMonitor() : NetworkProcessMonitor(NetworkProcessMonitorOptions{}) {}

NetworkProcessMonitor::NetworkProcessMonitor(NetworkProcessMonitorOptions options) : options_(std::move(options)) {}

NetworkProcessMonitor::~NetworkProcessMonitor() {
  // The flag is set first, then wait_mutex_ is taken and released. A thread that has tested the
  // flag but not yet gone to sleep holds that mutex, so the notification cannot fall into the gap
  // and be lost. Without the empty lock, a join could last a full interval. Both joins must finish
  // before the members the threads use are destroyed.
  stop_requested_ = true;
  running_ = false;
  { std::lock_guard lock(wait_mutex_); }
  wake_.notify_all();
  if (traffic_thread_.joinable()) traffic_thread_.join();
  if (poll_thread_.joinable()) poll_thread_.join();
}

std::int64_t NetworkProcessMonitor::NowNs() { return Vantorix::SystemClock().SteadyNanoseconds(); }

bool NetworkProcessMonitor::Start() {
  if (running_) return true;
  const bool rights = platform::IsAdministrator();
  stop_requested_ = false;
  running_ = true;
  // An explicit option wins over both checks; without one, the configuration flag and the
  // effective rights must both hold.
  const bool administrator =
      options_.administrator.value_or(Vantorix::ConfigManager::GetInstance().GetConfig()->is_admin && rights);
  if (administrator) {
    traffic_thread_ = std::thread([this] {
      platform::SetCurrentThreadName("vx-net-traffic");
      TrafficLoop();
    });
  }
  poll_thread_ = std::thread([this] {
    platform::SetCurrentThreadName("vx-net-poll");
    PollLoop();
  });
  return true;
}

bool NetworkProcessMonitor::WaitFor(std::uint32_t ms) {
  std::unique_lock lock(wait_mutex_);
  // The predicate is tested before sleeping and after each wake-up, so a stop requested earlier
  // returns at once and a spurious wake-up does not shorten the wait. wait_for returns the
  // predicate's value, hence the negation.
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_requested_.load(); });
}

// Prefers the executable's file name, since comm is cut to 15 characters by the kernel and can be
// changed by the process. comm serves only when the link cannot be read, and "Unknown" remains
// when neither is available.
std::string NetworkProcessMonitor::GetProcessName(std::uint32_t pid) {
  std::string name = "Unknown";
  const auto process = platform::ProcessHandle::Open(pid);
  if (!process) return name;
  if (const auto exe = process->ReadLink("exe")) {
    const auto slash = exe->rfind('/');
    name = exe->substr(slash == std::string::npos ? 0 : slash + 1);
    // The kernel appends this suffix to the link when the image was removed or replaced while
    // running, as an upgrade does: "server (deleted)" becomes "server". A name consisting of the
    // suffix alone is kept, so the result is not empty.
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      name.resize(name.size() - kDeleted.size());
    }
  } else if (const auto stat = process->ReadStat(); stat && !stat->comm.empty()) {
    name = stat->comm;
  }
  return platform::SanitizeUtf8(name);
}

// A process that has already exited yields start time 0 and the name "Unknown". A record made from
// that is removed by DropExitedProcesses, which finds no process for it.
NetworkProcessMonitor::Owner NetworkProcessMonitor::LookUpOwner(std::uint32_t pid) {
  Owner owner;
  owner.pid = pid;
  if (const auto process = platform::ProcessHandle::Open(pid)) {
    if (const auto stat = process->ReadStat()) owner.start_time_ticks = stat->start_time_ticks;
  }
  owner.name = GetProcessName(pid);
  return owner;
}

NetworkProcessMonitor::Record& NetworkProcessMonitor::FindOrCreate(const Owner& owner, std::int64_t now_ns) {
  // The other thread may have added the same pid since the caller looked. try_emplace then keeps
  // the existing record with its byte counters, and the new lookup is ignored.
  auto [it, inserted] = records_.try_emplace(owner.pid);
  Record& record = it->second;
  if (inserted || record.stats.pid == 0) {
    record.stats.pid = owner.pid;
    record.stats.name = owner.name;
    record.start_time_ticks = owner.start_time_ticks;
    // The first rate interval starts when the record is made, never at the clock's origin.
    record.rate_base_ns = now_ns;
  }
  return record;
}

bool NetworkProcessMonitor::SampleSockets(platform::SocketDiag& diag,
                                          std::vector<platform::TcpSocketTraffic>& sockets) {
  // The known sockets are read with exact lookups; the full dump, which walks
  // the kernel's whole socket hash, runs only to find new ones: when the
  // kernel's socket counts moved, a known socket went away (another may have
  // taken its place), or every kDiscoveryEverySamples samples in case both
  // happened unseen. A socket found late still has all its bytes counted.
  const auto counts = platform::ReadTcpSocketCounts();
  // Counts that cannot be read, now or last time, are treated as moved, so doubt leads to a dump.
  const bool counts_moved = !counts || !traffic_counts_ || *counts != *traffic_counts_;
  // The counter stands last in the chain, so it advances only when nothing else asks for a dump.
  // After a dump resets it to 0, quiet samples take it through 1 to 29 with exact lookups, and the
  // 30th dumps.
  bool discover = !traffic_baseline_taken_ || counts_moved || traffic_socket_gone_ ||
                  ++samples_since_discovery_ >= kDiscoveryEverySamples;
  traffic_counts_ = counts;
  if (!discover) {
    auto answer = diag.QueryTcp(traffic_known_);
    if (answer) {
      // Fewer answers than questions means that a known socket is gone. The short answer still
      // serves this sample; the dump follows with the next one.
      traffic_socket_gone_ = answer->size() < traffic_known_.size();
      sockets = std::move(*answer);
      ++exact_samples_;
    } else {
      discover = true;  // the lookups failed as a whole: the dump still tells
    }
  }
  if (discover) {
    bool ok = false;
    sockets.clear();
    for (const int family : {AF_INET, AF_INET6}) {
      // Clears the bit of the listening state, 1 shifted left by 10, from the mask, so the kernel
      // leaves those sockets out.
      if (auto dump = diag.DumpTcp(family, platform::kHeldTcpStates & ~(1u << kTcpListen))) {
        ok = true;
        for (const auto& socket : *dump) {
          // Listening sockets carry no bytes, and inode 0 is held by no process.
          if (socket.inode != 0) sockets.push_back(socket);
        }
      }
    }
    // Only when neither family answers does the sample fail. The caller then leaves sockets_
    // untouched, so the next delta also covers the time missed here.
    if (!ok) return false;
    traffic_socket_gone_ = false;
    samples_since_discovery_ = 0;
    ++discovery_samples_;
  }
  traffic_known_ = sockets;
  return true;
}

// Each round samples the sockets, resolves their holders, prepares missing records and only then
// books the deltas under the lock. Failing to open the diagnostics, or an exception, ends this
// thread alone; the poll thread goes on counting endpoints.
void NetworkProcessMonitor::TrafficLoop() {
  try {
    auto diag = platform::SocketDiag::Open();
    if (!diag) {
      VLOG_ERROR(Vantorix::SENSORS, "[NetworkProcessMonitor] KrabsETW error: {}", "socket diagnostics unavailable");
      return;
    }
    while (!stop_requested_) {
      std::vector<platform::TcpSocketTraffic> sockets;
      const bool ok = SampleSockets(*diag, sockets);
      if (ok) {
        std::vector<std::uint64_t> inodes;
        inodes.reserve(sockets.size());
        for (const auto& socket : sockets) inodes.push_back(socket.inode);
        const auto& owners_by_inode = traffic_owners_.Resolve(inodes, NowNs());

        // Which processes need a record; names are looked up outside the lock.
        std::set<std::uint32_t> pids;
        for (const auto& socket : sockets) {
          const auto owner = owners_by_inode.find(socket.inode);
          if (socket.inode != 0 && owner != owners_by_inode.end() && !Ignored(owner->second)) {
            pids.insert(owner->second);
          }
        }
        std::vector<std::uint32_t> missing;
        {
          // The table is locked twice: briefly here to learn which pids are new, and again for the
          // booking, with the /proc lookups in between.
          std::lock_guard lock(table_mutex_);
          for (const auto pid : pids) {
            if (!records_.count(pid)) missing.push_back(pid);
          }
        }
        std::vector<Owner> owners;
        for (const auto pid : missing) owners.push_back(LookUpOwner(pid));

        const std::int64_t now = NowNs();
        // Held to the end of this block and thus released before the wait below.
        std::lock_guard lock(table_mutex_);
        for (const auto& owner : owners) FindOrCreate(owner, now);
        // Marks start cleared and are set for each socket in the sample; whatever stays unmarked
        // has closed and is erased after the loop. Otherwise sockets_ would grow with each
        // connection ever seen.
        for (auto& [inode, counters] : sockets_) counters.seen = false;
        for (const auto& socket : sockets) {
          if (socket.inode == 0) continue;
          const auto owner = owners_by_inode.find(socket.inode);
          const std::uint32_t pid = owner == owners_by_inode.end() ? 0 : owner->second;
          auto [it, is_new] = sockets_.try_emplace(socket.inode);
          SocketCounters& counters = it->second;
          std::uint64_t sent = 0;
          std::uint64_t received = 0;
          // The first sample only stores counters, since bytes moved before monitoring began are
          // not current traffic. A socket at 5,000 bytes in the baseline and 5,600 in the next
          // sample adds 600.
          if (traffic_baseline_taken_) {
            if (is_new || counters.pid != pid) {
              // A socket opened since the last sample: all its bytes are new.
              sent = socket.bytes_sent;
              received = socket.bytes_received;
            } else {
              // A counter lower than the stored one adds nothing; the unsigned subtraction would
              // otherwise give an enormous figure.
              sent = socket.bytes_sent >= counters.bytes_sent ? socket.bytes_sent - counters.bytes_sent : 0;
              received = socket.bytes_received >= counters.bytes_received
                             ? socket.bytes_received - counters.bytes_received
                             : 0;
            }
          }
          counters.bytes_sent = socket.bytes_sent;
          counters.bytes_received = socket.bytes_received;
          counters.pid = pid;
          counters.seen = true;
          if (pid == 0 || Ignored(pid) || (sent == 0 && received == 0)) continue;
          const auto record = records_.find(pid);
          // The poll thread can drop a record between the two locks. These bytes are then not
          // booked, and a later sample creates the record again if the process still holds a
          // socket.
          if (record == records_.end()) continue;
          record->second.bytes_sent += sent;
          record->second.bytes_received += received;
        }
        std::erase_if(sockets_, [](const auto& entry) { return !entry.second.seen; });
        traffic_baseline_taken_ = true;
        ++traffic_samples_;
      }
      if (!WaitFor(options_.traffic_interval_ms)) break;
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "[NetworkProcessMonitor] KrabsETW error: {}", e.what());
  }
}

void NetworkProcessMonitor::PollLoop() {
  // Read once when the thread starts, so a later change of PROCESS_POLL_MS does not reach a
  // running monitor.
  const std::uint32_t interval = options_.poll_interval_ms.value_or(
      NetworkPollIntervalMs(Vantorix::ConfigManager::GetInstance().GetConfig()->PROCESS_POLL_MS));
  while (!stop_requested_) {
    // The order matters: endpoints are counted first, which may create records, then dead ones go,
    // and rates are computed for those left. The try block sits inside the loop so that one failed
    // poll does not end the thread.
    try {
      RefreshConnectionTables();
      DropExitedProcesses();
      ComputeRates(NowNs());
    } catch (const std::exception& e) {
      VLOG_ERROR(Vantorix::SENSORS, "[NetworkProcessMonitor] Poll failed: {}", e.what());
    }
    // Advances after a failed poll too, so it tells that a round ended, not that it succeeded.
    ++completed_polls_;
    if (!WaitFor(interval)) break;
  }
}

std::vector<std::uint64_t> NetworkProcessMonitor::ListSocketInodes() {
  std::vector<std::uint64_t> inodes;
  // TCP through the socket diagnostics, which skip TIME_WAIT and half-open
  // sockets in the kernel (a busy machine may hold tens of thousands, each a
  // formatted row of /proc/net/tcp); the text tables when they are unavailable.
  if (!poll_diag_) poll_diag_ = platform::SocketDiag::Open();
  for (const int family : {AF_INET, AF_INET6}) {
    std::optional<std::vector<platform::TcpSocketTraffic>> dump;
    // Listening sockets are not masked out here, unlike in the traffic sample, so an open listener
    // counts as an endpoint. The fallback to the text table is decided per family.
    if (poll_diag_) dump = poll_diag_->DumpTcp(family, platform::kHeldTcpStates);
    if (dump) {
      for (const auto& socket : *dump) inodes.push_back(socket.inode);
    } else if (const auto rows = platform::ReadSocketTable(family == AF_INET ? "tcp" : "tcp6")) {
      for (const auto& row : *rows) inodes.push_back(row.inode);
    }
  }
  for (const char* table : {"udp", "udp6"}) {
    if (const auto rows = platform::ReadSocketTable(table)) {
      for (const auto& row : *rows) inodes.push_back(row.inode);
    }
  }
  return inodes;
}

void NetworkProcessMonitor::RefreshConnectionTables() {
  const auto inodes = ListSocketInodes();
  const auto& owners = poll_owners_.Resolve(inodes, NowNs());
  std::map<std::uint32_t, std::uint32_t> counts;
  for (const std::uint64_t inode : inodes) {
    if (inode == 0) continue;  // held by no process (TIME_WAIT and the like)
    const auto owner = owners.find(inode);
    if (owner == owners.end() || Ignored(owner->second)) continue;
    // Each inode resolves to a single pid, so a socket shared by several processes counts for just
    // one of them.
    ++counts[owner->second];
  }
  std::vector<std::uint32_t> missing;
  {
    std::lock_guard lock(table_mutex_);
    for (const auto& [pid, count] : counts) {
      const auto it = records_.find(pid);
      if (it == records_.end() || it->second.stats.name.empty()) missing.push_back(pid);
    }
  }
  std::vector<Owner> looked_up;
  for (const auto pid : missing) looked_up.push_back(LookUpOwner(pid));

  const std::int64_t now = NowNs();
  std::lock_guard lock(table_mutex_);
  for (const auto& owner : looked_up) FindOrCreate(owner, now);
  for (auto& [pid, record] : records_) {
    const auto count = counts.find(pid);
    if (count != counts.end()) {
      record.stats.connections = count->second;
      continue;
    }
    record.stats.connections = 0;
    if (now - record.stats.last_update_ns >= kRateZeroAfterNs) {
      record.stats.recv_bytes_per_sec = 0.0;
      record.stats.send_bytes_per_sec = 0.0;
    }
  }
  std::erase_if(records_, [now](const auto& entry) {
    const Record& r = entry.second;
    // The division drops fractions, so 60 minutes and 59 seconds still count as 60 and the record
    // stays; 61 full minutes are needed. Once any byte has entered the totals, the record lasts
    // until its process exits.
    return (now - r.stats.last_update_ns) / kMinuteNs > 60 && r.stats.total_recv_bytes == 0 &&
           r.stats.total_send_bytes == 0 && r.stats.connections == 0;
  });
}

// Works in three steps so that /proc is read without the lock: copy pids and start times, check
// each against the live process, then lock again and erase.
void NetworkProcessMonitor::DropExitedProcesses() {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> tracked;
  {
    std::lock_guard lock(table_mutex_);
    for (const auto& [pid, record] : records_) tracked.emplace_back(pid, record.start_time_ticks);
  }
  std::set<std::uint32_t> gone;
  for (const auto& [pid, start] : tracked) {
    const auto process = platform::ProcessHandle::Open(pid);
    const auto stat = process ? process->ReadStat() : std::nullopt;
    // A different start time means the pid has been given to a new process, which must not inherit
    // the old one's bytes.
    if (!stat || stat->start_time_ticks != start) gone.insert(pid);
  }
  if (gone.empty()) return;
  std::lock_guard lock(table_mutex_);
  for (const auto pid : gone) {
    const auto it = records_.find(pid);
    // Re-check under the lock: the record may have been made anew meanwhile.
    if (it != records_.end()) {
      const auto match = std::find_if(tracked.begin(), tracked.end(), [&](const auto& t) { return t.first == pid; });
      if (match != tracked.end() && match->second == it->second.start_time_ticks) records_.erase(it);
    }
  }
}

// The published totals double as the baseline: they hold the counters as of the last computation,
// so counter minus total is what the interval brought. With a total of 10,000, a counter of 25,000
// and 5 seconds elapsed, the rate is 3,000 bytes per second. The totals must therefore be updated
// after the rates.
void NetworkProcessMonitor::ComputeRates(std::int64_t now_ns) {
  std::lock_guard lock(table_mutex_);
  for (auto& [pid, record] : records_) {
    const double elapsed = static_cast<double>(Vantorix::MillisecondsBetween(record.rate_base_ns, now_ns)) / 1000.0;
    // A very short interval would inflate the rate or divide by zero. Base and totals stay as they
    // are, so the bytes carry over to the next poll.
    if (elapsed < 1.0) continue;
    record.stats.send_bytes_per_sec = static_cast<double>(record.bytes_sent - record.stats.total_send_bytes) / elapsed;
    record.stats.recv_bytes_per_sec =
        static_cast<double>(record.bytes_received - record.stats.total_recv_bytes) / elapsed;
    record.stats.total_send_bytes = record.bytes_sent;
    record.stats.total_recv_bytes = record.bytes_received;
    record.stats.last_update_ns = now_ns;
    record.rate_base_ns = now_ns;
  }
}

TrafficSampleCounts NetworkProcessMonitor::GetTrafficSampleCounts() const {
  // The two counters are loaded one after the other, so the pair may straddle a sample in
  // progress.
  return TrafficSampleCounts{discovery_samples_.load(), exact_samples_.load()};
}

ProcessNetworkStats NetworkProcessMonitor::GetStatsForPid(std::uint32_t pid) const {
  std::lock_guard lock(table_mutex_);
  const auto it = records_.find(pid);
  return it == records_.end() ? ProcessNetworkStats{} : it->second.stats;
}

std::vector<ProcessNetworkStats> NetworkProcessMonitor::GetProcessNetworkStats(std::size_t count) const {
  std::vector<ProcessNetworkStats> list;
  {
    std::lock_guard lock(table_mutex_);
    for (const auto& [pid, record] : records_) {
      const auto& s = record.stats;
      // Records without endpoints, rates or totals are left out, so the list can be shorter than
      // count even when more processes are tracked.
      if (s.connections != 0 || s.recv_bytes_per_sec > 0 || s.send_bytes_per_sec > 0 || s.total_recv_bytes != 0 ||
          s.total_send_bytes != 0) {
        list.push_back(s);
      }
    }
  }
  // Rates closer than 1 KiB/s are ordered by their totals instead. That rule is
  // not transitive, which std::sort must never be given (it may run past the
  // range), so a bounds-checked insertion sort orders the list.
  const auto before = [](const ProcessNetworkStats& a, const ProcessNetworkStats& b) {
    const double ra = a.recv_bytes_per_sec + a.send_bytes_per_sec;
    const double rb = b.recv_bytes_per_sec + b.send_bytes_per_sec;
    // For example, 5,800 B/s with 1 MB in total ranks below 5,000 B/s with 9 MB, because the rates
    // differ by only 800. This keeps small fluctuations from reshuffling the list.
    if (std::abs(ra - rb) < 1024.0) {
      return a.total_recv_bytes + a.total_send_bytes > b.total_recv_bytes + b.total_send_bytes;
    }
    return ra > rb;
  };
  for (std::size_t i = 1; i < list.size(); ++i) {
    // Swaps only when the later entry strictly precedes its neighbour, so equal entries keep their
    // pid order from the map. The work grows with the square of the list length in the worst case,
    // but it runs on the copy, after the lock is released.
    for (std::size_t j = i; j > 0 && before(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
  }
  // Cut only after ordering, so the entries dropped are those at the quiet end.
  if (list.size() > count) list.resize(count);
  return list;
}

}  // namespace vantorix::hardware
