#pragma once
// The cloud exporter: per activity state ("Idle", "Gaming", "Conferencing",
// "Working") it gathers seven machine metrics of the engine's state step and
// uploads them as compact rollups (POST /functions/v1/ingest-rollup), followed
// by the engine's behavioural signatures (POST /functions/v1/ingest-signatures)
// and, when it changed, a summary of the machine. It also probes whether the
// endpoint answers at all (OPTIONS on the rollup path).
//
// Flushes: hourly when the local hour changes (what was gathered goes even
// when the upload fails, which bounds memory), once at the first sample after
// start, when the machine summary changed within the hour, and early after a
// high-signal event within the configured daily and interval limits. The
// samples live in memory only.
//
// Uploads count as delivered only for a 2xx answer with a body; the server
// confirms one with a top-level "ok": true. The machine summary stays pending
// until a rollup carrying it was delivered. Reply bodies reach the log cut to
// 1 KiB with control bytes escaped; payloads never do, only their key names.
// Every request is bounded (rollups and signatures 1.2 s to connect, 4.8 s in
// all; the probe by CLOUD_CONNECTIVITY_TIMEOUT_MS).
//
// Thread safety: AddSample (and all it runs) is called on the engine's worker
// only, the one writer of the exporter's state; it holds no mutex. The
// opportunistic request and the two opportunistic figures are atomics that any
// thread may use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

class CloudCounterSet;

class CloudExporter {
 public:
  // One state's samples since the last flush: index i of every vector is
  // sample i. gpu_temp_c is gathered and never sent.
  struct Series {
    std::vector<double> cpu_pct;
    std::vector<double> gpu_pct;
    std::vector<double> ram_pct;
    std::vector<double> disk_mb;
    std::vector<double> net_mb;
    std::vector<double> cpu_temp_c;
    std::vector<double> gpu_temp_c;
  };

  static constexpr const char* kRollupPath = "/functions/v1/ingest-rollup";
  static constexpr const char* kSignaturesPath = "/functions/v1/ingest-signatures";
  static constexpr std::chrono::milliseconds kConnectTimeout{1200};
  static constexpr std::chrono::milliseconds kTotalTimeout{4800};
  static constexpr std::size_t kMaxSignatures = 20;
  static constexpr std::size_t kMaxLoggedReplyBytes = 1024;

  // The process's exporter on the machine's clock; created on first use
  // (thread-safe). The process's engine makes it report to its counters.
  static CloudExporter& GetInstance();

  // An exporter on the clock (which must outlive it) that reports to no
  // counters and sends no signatures until ReportTo.
  explicit CloudExporter(const Clock& clock);
  // The counters the outcomes are added to, and the signatures sent when no
  // source of their own was set (null: none). Set before the first sample.
  void ReportTo(std::shared_ptr<CloudCounterSet> counters, std::function<std::string()> default_signatures);
  CloudExporter(const CloudExporter&) = delete;
  CloudExporter& operator=(const CloudExporter&) = delete;

  // Where the signatures come from: a JSON array text of signature objects
  // ("process_name", "avg_cpu_usage" ...); by default the engine's, at most
  // 20. Set before the first sample.
  void SetSignatureSource(std::function<std::string()> source) { signature_source_ = std::move(source); }

  // Appends one sample to the state's series, then runs the flush schedule.
  void AddSample(double cpu, double gpu, double ram, double disk, double net, double cpu_temp, double gpu_temp,
                 const std::string& state);

  // Asks for an early upload at the next sample (any thread).
  void RequestOpportunisticFlush() { opportunistic_requested_.exchange(true); }
  // Wall-clock milliseconds of the last successful early upload (0: none)
  // and how many the current UTC day had; any thread, without ordering.
  std::int64_t OpportunisticLastMs() const { return opportunistic_last_ms_.load(std::memory_order_relaxed); }
  std::int32_t OpportunisticSentToday() const { return opportunistic_sent_today_.load(std::memory_order_relaxed); }

  // Uploads one state's rollup for the hour (seconds since 1970 of a local
  // hour start), then the signatures; true when the rollup was delivered.
  bool FlushOneState(const std::string& state, const Series& series, std::int64_t hour);
  // Builds the machine summary when there is none yet or the stored hardware
  // changed; true when it built a new one. Refreshes the identity's last-seen
  // time on every call that finds the identity row.
  bool RefreshMachineSummary();
  // Probes the endpoint when the configured interval has passed since the
  // last probe and reports the outcome to the engine.
  void ProbeConnectivity();

  // The element a full ascending sort would put at floor((n - 1) * q); 0 for
  // no values.
  static double Percentile(std::vector<double> values, double q);
  // POSTs the JSON body; true with the reply for a 2xx answer with a
  // non-empty body. *sent tells whether a request went out (an address the
  // client refuses sends nothing).
  static bool PostJson(const std::string& url, const std::string& body, std::string& response, bool* sent = nullptr);
  // True when the reply confirms an upload: a top-level "ok" that is true,
  // or the text "ok":true anywhere.
  static bool ReplyConfirms(const std::string& body);
  // The reply as a log may hold it: at most 1 KiB, control bytes escaped.
  static std::string LogSafeReply(const std::string& body);

  // Views for tests and the status report; worker thread only.
  std::int64_t HourStart() const { return hour_start_; }
  bool StartupFlushDone() const { return startup_flush_done_; }
  bool MachineSummaryPending() const { return machine_summary_pending_; }
  const std::string& MachineSummaryJson() const { return machine_summary_json_; }
  std::size_t SampleCount(const std::string& state) const;

  // The start of the local hour holding the time, and of its UTC day (both
  // seconds since 1970).
  static std::int64_t LocalHourStart(std::int64_t unix_seconds);
  static std::int64_t UtcDayStart(std::int64_t unix_seconds);

 private:
  struct PassResult {
    bool succeeded = false;
    int states = 0;   // states in the series when the pass began
    int samples = 0;  // samples of the states it tried
  };

  void MaybeFlush();
  void OpportunisticStep(Clock::SteadyTime now);
  PassResult FlushPass(std::int64_t ts);
  void ReportFlush(const PassResult& pass);
  void ExportSignatures(const std::string& bucket_key, const std::string& state);
  // PostJson to the endpoint's path, reporting the outcome to the counters.
  bool Post(const char* path, const std::string& body, std::string& response);

  const Clock& clock_;
  std::shared_ptr<CloudCounterSet> counters_;
  std::function<std::string()> default_signatures_;
  std::function<std::string()> signature_source_;

  std::unordered_map<std::string, Series> series_;
  std::int64_t hour_start_ = 0;
  std::string machine_summary_key_;
  std::string machine_summary_json_;
  bool machine_summary_built_ = false;
  bool machine_summary_pending_ = true;
  bool startup_flush_done_ = false;
  std::string last_signatures_hash_;
  std::optional<Clock::SteadyTime> last_signatures_sent_;
  std::atomic<bool> opportunistic_requested_{false};
  std::optional<Clock::SteadyTime> last_opportunistic_flush_;
  std::int64_t opportunistic_day_ = 0;
  std::atomic<std::int32_t> opportunistic_sent_today_{0};
  std::atomic<std::int64_t> opportunistic_last_ms_{0};
  std::optional<Clock::SteadyTime> last_probe_;
};

}  // namespace Vantorix::CHE
