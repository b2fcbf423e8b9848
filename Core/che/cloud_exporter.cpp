// The exporter's series and its flush schedule.

#include "Core/che/cloud_exporter.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "Core/che/cloud_counter_set.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t WholeSecondsSince(Clock::SteadyTime then, Clock::SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

CloudExporter& CloudExporter::GetInstance() {
  static CloudExporter exporter(SystemClock());
  return exporter;
}

// Starting at the current hour keeps the first sample from looking like an hour change.
CloudExporter::CloudExporter(const Clock& clock) : clock_(clock), hour_start_(LocalHourStart(clock.UnixSeconds())) {}

void CloudExporter::ReportTo(std::shared_ptr<CloudCounterSet> counters,
                             std::function<std::string()> default_signatures) {
  counters_ = std::move(counters);
  default_signatures_ = std::move(default_signatures);
}

std::int64_t CloudExporter::LocalHourStart(std::int64_t unix_seconds) {
  std::tm local = Clock::LocalTime(unix_seconds);
  local.tm_min = 0;
  local.tm_sec = 0;
  // The daylight-saving flag stays as the breakdown gave it, so the repeated
  // hour of an autumn change has two distinct starts.
  const std::time_t start = std::mktime(&local);
  // mktime reports failure as -1; the start of the UTC hour then stands in.
  if (start == static_cast<std::time_t>(-1)) return unix_seconds - (unix_seconds % 3600);
  return static_cast<std::int64_t>(start);
}

std::int64_t CloudExporter::UtcDayStart(std::int64_t unix_seconds) {
  std::int64_t day = unix_seconds / kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need one day less: -1 gives day 0, then
  // -1, and the result is -86400.
  if (unix_seconds % kSecondsPerDay < 0) --day;
  return day * kSecondsPerDay;
}

std::size_t CloudExporter::SampleCount(const std::string& state) const {
  const auto it = series_.find(state);
  return it == series_.end() ? 0 : it->second.cpu_pct.size();
}

void CloudExporter::AddSample(double cpu, double gpu, double ram, double disk, double net, double cpu_temp,
                              double gpu_temp, const std::string& state) {
  // Creates the state on its first sample. All seven vectors must grow together, since SampleCount
  // and FlushOneState take cpu_pct's length for the whole series.
  Series& series = series_[state];
  series.cpu_pct.push_back(cpu);
  series.gpu_pct.push_back(gpu);
  series.ram_pct.push_back(ram);
  series.disk_mb.push_back(disk);
  series.net_mb.push_back(net);
  series.cpu_temp_c.push_back(cpu_temp);
  series.gpu_temp_c.push_back(gpu_temp);
  // Must stay last: a flush may clear series_, which leaves the reference above dangling.
  MaybeFlush();
}

// Tries the states one by one under the same hour. One delivered rollup is enough for succeeded,
// after which the callers clear the whole map, states that failed included. series_ must not
// change during the loop, because FlushOneState works on a reference into it.
CloudExporter::PassResult CloudExporter::FlushPass(std::int64_t ts) {
  PassResult pass;
  pass.states = static_cast<int>(series_.size());
  for (const auto& [state, series] : series_) {
    if (series.cpu_pct.empty()) continue;
    pass.samples += static_cast<int>(series.cpu_pct.size());
    if (FlushOneState(state, series, ts)) pass.succeeded = true;
  }
  return pass;
}

void CloudExporter::ReportFlush(const PassResult& pass) {
  try {
    if (counters_) counters_->RecordRollupFlush(pass.states, pass.samples);
  } catch (...) {
  }
}

void CloudExporter::OpportunisticStep(Clock::SteadyTime now) {
  const std::shared_ptr<const ServiceConfig> config = ConfigManager::GetInstance().GetConfig();
  if (!config->OPPORTUNISTIC_EXPORT_ENABLE) return;
  const std::int64_t day = UtcDayStart(clock_.UnixSeconds());
  if (opportunistic_day_ == 0 || opportunistic_day_ != day) {
    opportunistic_day_ = day;
    opportunistic_sent_today_.store(0, std::memory_order_relaxed);
  }
  // A daily maximum of 0 blocks each request, since 0 < 0 is false.
  const bool under_daily_limit = opportunistic_sent_today_.load(std::memory_order_relaxed) <
                                 static_cast<std::int64_t>(config->OPPORTUNISTIC_EXPORT_MAX_PER_DAY);
  const bool interval_passed =
      !last_opportunistic_flush_ || WholeSecondsSince(*last_opportunistic_flush_, now) >=
                                        static_cast<std::int64_t>(config->OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S);
  if (!under_daily_limit || !interval_passed || series_.empty()) return;
  const PassResult pass = FlushPass(hour_start_);
  if (!pass.succeeded) return;  // the samples stay for a later flush
  ReportFlush(pass);
  series_.clear();
  // The interval and the count move only after a success, so a failed upload uses up neither.
  last_opportunistic_flush_ = now;
  opportunistic_sent_today_.fetch_add(1, std::memory_order_relaxed);
  opportunistic_last_ms_.store(clock_.UnixMilliseconds(), std::memory_order_relaxed);
}

// Runs after each sample: the probe, a requested early upload, then the first of hour change,
// startup and changed summary that applies. The probe's outcome does not hold back the uploads.
void CloudExporter::MaybeFlush() {
  try {
    ProbeConnectivity();
  } catch (...) {
  }
  const Clock::SteadyTime now = clock_.SteadyNow();
  const std::int64_t hour = LocalHourStart(clock_.UnixSeconds());

  // A request is consumed whatever follows.
  if (opportunistic_requested_.exchange(false)) {
    try {
      OpportunisticStep(now);
    } catch (...) {
    }
  }

  // The sample that reveals the new hour is already in series_ and goes out under the old
  // hour_start_. A clock set back leaves hour below hour_start_, so nothing happens here until it
  // passes that hour again.
  if (hour > hour_start_) {
    const PassResult pass = FlushPass(hour_start_);
    if (pass.succeeded) {
      VLOG_DEBUG(CHE_ENGINE, "[CHE Exporter] Flushed hourly rollups for {} state(s)", pass.states);
      ReportFlush(pass);
    }
    // Dropped whatever the outcome: memory stays bounded while the cloud is away.
    series_.clear();
    hour_start_ = hour;
    return;
  }
  if (!startup_flush_done_ && !series_.empty()) {
    const PassResult pass = FlushPass(hour_start_);
    if (pass.succeeded) {
      VLOG_DEBUG(CHE_ENGINE, "[CHE Exporter] Performed startup flush for {} state(s)", pass.states);
      ReportFlush(pass);
    }
    series_.clear();
    // Set after a failed try too, so startup gets one attempt.
    startup_flush_done_ = true;
    return;
  }
  bool changed = false;
  try {
    changed = RefreshMachineSummary();
  } catch (...) {
    return;
  }
  if (!changed) return;
  const PassResult pass = FlushPass(hour_start_);
  // On failure the samples and the pending summary stay for a later flush. An empty series_, as
  // after an early upload, ends here too, for a pass without states never succeeds.
  if (!pass.succeeded) return;
  VLOG_DEBUG(CHE_ENGINE, "[CHE Exporter] Sent metadata refresh flush within hour for {} state(s)", pass.states);
  ReportFlush(pass);
  series_.clear();
}

}  // namespace Vantorix::CHE
