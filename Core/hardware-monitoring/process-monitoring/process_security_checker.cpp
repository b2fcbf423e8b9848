#include "Core/hardware-monitoring/process-monitoring/process_security_checker.h"

#include <system_error>

#include "Core/hardware-monitoring/process-monitoring/process_security_signals.h"
#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"
#include "Platform/thread_name.h"

namespace vantorix::hardware {

ProcessSecurityChecker::ProcessSecurityChecker() : ProcessSecurityChecker(SecurityCheckSettings{}) {}

ProcessSecurityChecker::ProcessSecurityChecker(SecurityCheckSettings settings) : settings_(std::move(settings)) {
  if (!settings_.stat_file) settings_.stat_file = platform::StatRegularFile;
  worker_thread_ = std::thread([this] {
    platform::SetCurrentThreadName("vx-proc-verdict");
    WorkerLoop();
  });
}

ProcessSecurityChecker::~ProcessSecurityChecker() {
  try {
    Stop();
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "[SECURITY API] Stopping the security checker failed: {}", e.what());
  }
}

bool ProcessSecurityChecker::StillCurrent(const std::string& path, const CachedVerdict& entry) const {
  return settings_.stat_file(platform::SysPath(path)) == entry.identity;
}

void ProcessSecurityChecker::Enqueue(std::uint32_t pid, const std::string& name, const std::string& path,
                                     const std::string& reason) {
  if (path.empty()) return;
  {
    std::lock_guard queue_lock(queue_mutex_);
    if (pending_paths_.count(path) != 0) return;
  }
  // The file is looked at under neither lock: a stat() that hangs (a network
  // mount gone away) must not block the process view's other callers. A
  // verdict stored meanwhile costs at most one check more.
  if (IsCached(path)) return;
  {
    std::lock_guard queue_lock(queue_mutex_);
    if (pending_paths_.count(path) != 0) return;
    if (job_queue_.size() >= settings_.max_queued) return;  // a later refresh asks again
    pending_paths_.insert(path);
    job_queue_.push_back(SecurityCheckJob{pid, name, path, reason});
  }
  queue_cv_.notify_one();
}

bool ProcessSecurityChecker::IsCached(const std::string& path) {
  if (path.empty()) return false;
  std::optional<CachedVerdict> entry;
  {
    std::lock_guard lock(cache_mutex_);
    const auto it = verdict_cache_.find(path);
    if (it == verdict_cache_.end()) return false;
    TouchLocked(it->second);
    entry = it->second;
  }
  // The file is looked at outside the lock; a replaced file is not cached.
  return StillCurrent(path, *entry);
}

std::string ProcessSecurityChecker::GetVerdict(const std::string& path) {
  if (path.empty()) return "SAFE";
  std::lock_guard lock(cache_mutex_);
  const auto it = verdict_cache_.find(path);
  if (it == verdict_cache_.end()) return "SAFE";
  TouchLocked(it->second);
  return it->second.verdict;
}

std::size_t ProcessSecurityChecker::CachedVerdictCount() {
  std::lock_guard lock(cache_mutex_);
  return verdict_cache_.size();
}

void ProcessSecurityChecker::TouchLocked(CachedVerdict& entry) {
  verdict_uses_.splice(verdict_uses_.end(), verdict_uses_, entry.use);
}

void ProcessSecurityChecker::StoreLocked(const std::string& path, CachedVerdict entry) {
  const auto found = verdict_cache_.find(path);
  if (found != verdict_cache_.end()) {
    entry.use = found->second.use;
    found->second = std::move(entry);
    TouchLocked(found->second);
    return;
  }
  // Room first, so the bound holds at every moment (a bound of 0 keeps none).
  while (!verdict_cache_.empty() && verdict_cache_.size() >= settings_.max_verdicts) {
    const auto oldest = verdict_cache_.find(*verdict_uses_.front());
    verdict_uses_.pop_front();
    verdict_cache_.erase(oldest);
  }
  if (settings_.max_verdicts == 0) return;
  const auto it = verdict_cache_.emplace(path, std::move(entry)).first;
  it->second.use = verdict_uses_.insert(verdict_uses_.end(), &it->first);
}

void ProcessSecurityChecker::Stop() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_requested_ = true;
  }
  queue_cv_.notify_all();
  std::lock_guard stop_lock(stop_mutex_);
  if (!worker_thread_.joinable()) return;
  if (worker_thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  worker_thread_.join();
}

void ProcessSecurityChecker::WorkerLoop() {
  const auto keep_going = [this] { return KeepGoing(); };
  while (!stop_requested_) {
    SecurityCheckJob job;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return !job_queue_.empty() || stop_requested_; });
      if (stop_requested_) return;
      job = std::move(job_queue_.front());
      job_queue_.pop_front();
    }

    std::optional<std::string> verdict;
    std::optional<platform::FileIdentity> identity;
    try {
      // The identity is taken before the checks: a file replaced while it is
      // examined no longer matches and is examined again.
      identity = settings_.stat_file(platform::SysPath(job.path));
      SecuritySignals s;
      s.clean = ScanFileWithAmsi(job.path);
      if (KeepGoing()) s.is_signed = VerifyAuthenticodeSignature(job.path, keep_going);
      if (KeepGoing()) s.entropy = CalculateFileEntropy(job.path, keep_going);
      if (KeepGoing()) s.behaviour = CheckProcessBehavior(job.pid);
      if (KeepGoing()) s.trusted = CheckFileMetadata(job.path, keep_going);
      std::string hash;
      if (KeepGoing()) hash = ComputeFileSha256(job.path, keep_going);
      if (!hash.empty() && KeepGoing()) {
        s.hash_computed = true;
        s.hash_answer = LookupMalwareHash(hash, settings_.malware_hash_zone, settings_.dns_timeout);
      }
      // A job cut short by Stop has no verdict: its checks are incomplete.
      if (KeepGoing()) verdict = DecideVerdict(s);
    } catch (const std::exception& e) {
      // A file whose checks cannot be completed is not vouched for.
      VLOG_ERROR(Vantorix::SENSORS, "[SECURITY API] Security check failed: {}", e.what());
      verdict = "SUSPICIOUS";
    } catch (...) {
      VLOG_ERROR(Vantorix::SENSORS, "[SECURITY API] Security check failed");
      verdict = "SUSPICIOUS";
    }

    // The verdict and the end of the job are one step under the queue lock,
    // which Enqueue's pending test takes too: a caller that sees the
    // verdict can queue the path again at once, so a file replaced right
    // after its check is examined anew, not dropped as still pending.
    std::lock_guard queue_lock(queue_mutex_);
    if (verdict) {
      std::lock_guard cache_lock(cache_mutex_);
      StoreLocked(job.path, CachedVerdict{*verdict, identity, {}});
    }
    pending_paths_.erase(job.path);
  }
}

}  // namespace vantorix::hardware
