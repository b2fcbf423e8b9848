// The exporter's uploads: one state's rollup, the behavioural signatures that
// follow it, and the POST both use.

#include <algorithm>
#include <exception>
#include <string_view>

#include <json/json.h>

#include "Core/che/cloud_counter_set.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/cloud_machine_summary.h"
#include "Core/che/cloud_request.h"
#include "Core/database/hardware_inventory_store.h"
#include "Core/shared-utils/json_reader.h"
#include "Core/shared-utils/logger.h"
#include "Platform/utf8.h"

namespace Vantorix::CHE {
namespace {

constexpr const char* kExporterUserAgent = "Vantorix/CHE-Exporter";
constexpr std::int64_t kSignaturesResendHours = 6;
constexpr std::int64_t kNanosecondsPerHour = 3'600'000'000'000LL;
// A reply worth reading is small; anything beyond is no confirmation.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// An empty indentation puts the text on one line. JsonCpp keeps members sorted by name, so equal
// values give equal text, which the hash in ExportSignatures relies on.
std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Through the nesting-safe reader: a reply nested past the library's limit
// is no answer, never an exception out of the flush.
std::optional<Json::Value> Parse(const std::string& text, std::string* errors = nullptr) {
  const Json::CharReaderBuilder builder;
  Json::Value value;
  if (!ReadJson(text, builder, value, errors)) return std::nullopt;
  return value;
}

// The pointer refers into object and is valid only while that lives unchanged. Testing isObject
// first matters because JsonCpp's find throws on arrays and scalars.
const Json::Value* Member(const Json::Value& object, std::string_view name) {
  return object.isObject() ? object.find(name.data(), name.data() + name.size()) : nullptr;
}

// The object's member names joined by ','.
std::string KeyNames(const Json::Value& object) {
  std::string names;
  for (const std::string& name : object.getMemberNames()) {
    if (!names.empty()) names += ',';
    names += name;
  }
  return names;
}

// The bucket key, each part still "unk" filled from the stored components.
std::string RollupBucketKey() {
  HardwareBucketParts parts = LoadHardwareBucketParts();
  if (parts.cpu != "unk" && parts.gpu != "unk" && parts.disk != "unk") return parts.Key();
  try {
    // A part with no stored value stays "unk", and a throw keeps the parts filled so far, so a key
    // comes out either way.
    const HardwareSummary stored = LoadHardwareSummary();
    if (parts.cpu == "unk" && !stored.cpu_model.empty()) parts.cpu = NormalizeBucketToken(stored.cpu_model);
    if (parts.gpu == "unk" && !stored.gpu_model.empty()) parts.gpu = NormalizeBucketToken(stored.gpu_model);
    if (parts.disk == "unk" && !stored.disk_type.empty()) parts.disk = NormalizeBucketToken(stored.disk_type);
  } catch (...) {
  }
  return parts.Key();
}

// Falls back to a fixed name when the identity is missing or cannot be read, so the rollup can
// still go out.
std::string ExporterMachineHash() {
  try {
    if (const auto identity = vantorix::service::HardwareInventoryStore::LoadMachineIdentity()) {
      return identity->machine_id;
    }
  } catch (...) {
  }
  return "m_unknown";
}

}  // namespace

double CloudExporter::Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(static_cast<double>(values.size() - 1) * q);
  const std::size_t index = std::min(k, values.size() - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

// Parsing accepts any spacing, as in "ok": true. The text search after it needs the compact form,
// but finds it in nested objects and in replies that do not parse.
bool CloudExporter::ReplyConfirms(const std::string& body) {
  if (const auto reply = Parse(body); reply && reply->isObject()) {
    const Json::Value* ok = Member(*reply, "ok");
    if (ok && ok->isBool() && ok->asBool()) return true;
  }
  return body.find("\"ok\":true") != std::string::npos;
}

// The limit applies before escaping, so the logged text can be longer than kMaxLoggedReplyBytes.
std::string CloudExporter::LogSafeReply(const std::string& body) {
  return EscapeJsonText(vantorix::platform::TruncateUtf8(body, kMaxLoggedReplyBytes));
}

bool CloudExporter::PostJson(const std::string& url, const std::string& body, std::string& response, bool* sent) {
  return PostCloudJson(url, body, {kExporterUserAgent, kConnectTimeout, kTotalTimeout, kMaxReplyBytes}, response, sent);
}

bool CloudExporter::Post(const char* path, const std::string& body, std::string& response) {
  bool sent = false;
  const bool delivered = PostJson(CloudBaseUrl() + path, body, response, &sent);
  // A request that never left says nothing about the cloud, so it moves neither the last success
  // nor the last failure.
  if (sent) {
    try {
      if (counters_) counters_->RecordExportResult(delivered);
    } catch (...) {
    }
  }
  return delivered;
}

// Builds the rollup, attaches a pending machine summary, posts, and only after delivery sends the
// signatures under the same bucket key and state. The return value tells delivery alone: an
// unconfirmed reply or failing signatures do not change it.
bool CloudExporter::FlushOneState(const std::string& state, const Series& series, std::int64_t hour) {
  if (series.cpu_pct.empty()) return false;
  Json::Value rollup(Json::objectValue);
  rollup["machine_hash"] = ExporterMachineHash();
  const std::string bucket_key = RollupBucketKey();
  rollup["bucket_key"] = bucket_key;
  rollup["ts_hour"] = Json::Int64(hour * 1000);
  rollup["state"] = state;
  rollup["cpu_p50"] = Percentile(series.cpu_pct, 0.5);
  rollup["cpu_p95"] = Percentile(series.cpu_pct, 0.95);
  rollup["gpu_p50"] = Percentile(series.gpu_pct, 0.5);
  rollup["gpu_p95"] = Percentile(series.gpu_pct, 0.95);
  rollup["ram_p50"] = Percentile(series.ram_pct, 0.5);
  rollup["ram_p95"] = Percentile(series.ram_pct, 0.95);
  // One disk and one network series feed both directions' keys, which the
  // cloud side expects.
  const double disk_p95 = Percentile(series.disk_mb, 0.95);
  const double net_p95 = Percentile(series.net_mb, 0.95);
  rollup["disk_r_mb_p95"] = disk_p95;
  rollup["disk_w_mb_p95"] = disk_p95;
  rollup["net_up_mb_p95"] = net_p95;
  rollup["net_dn_mb_p95"] = net_p95;
  rollup["cpu_temp_c_p50"] = Percentile(series.cpu_temp_c, 0.5);
  rollup["cpu_temp_c_p95"] = Percentile(series.cpu_temp_c, 0.95);
  rollup["sample_count"] = Json::UInt64(series.cpu_pct.size());

  // The summary rides along until a rollup carrying it was delivered.
  bool carries_summary = false;
  try {
    (void)RefreshMachineSummary();
    // The flag starts true while the text is still empty, so both are tested. In a pass over
    // several states the first delivered rollup clears the flag, and the later ones go without the
    // summary.
    if (machine_summary_pending_ && !machine_summary_json_.empty()) {
      if (auto summary = Parse(machine_summary_json_)) {
        rollup["machine"] = std::move(*summary);
        carries_summary = true;
        VLOG_INFO(CHE_ENGINE, "[CHE Exporter] Attaching machine summary to rollup payload");
      } else {
        // A text that does not parse never will: it waits for the next summary.
        machine_summary_pending_ = false;
      }
    }
  } catch (...) {
  }

  std::string reply;
  if (!Post(kRollupPath, WriteCompact(rollup), reply)) {
    VLOG_WARN(CHE_ENGINE, "[CHE Exporter] Failed to POST rollup for state={}", state);
    return false;
  }
  // Only a rollup that carried the summary may clear the flag, or one sent without it would lose
  // it. Delivery suffices; ok=true is not required.
  if (carries_summary) machine_summary_pending_ = false;
  if (ReplyConfirms(reply)) {
    VLOG_INFO(CHE_ENGINE, "[CHE Exporter] Ingest ok for state={}", state);
  } else {
    VLOG_WARN(CHE_ENGINE, "[CHE Exporter] Ingest responded without ok=true for state={}: {}", state,
              LogSafeReply(reply));
    VLOG_WARN(CHE_ENGINE, "[CHE Exporter] Payload keys: {}", KeyNames(rollup));
  }

  // The rollup is already delivered, so an exception here must not reach the caller and turn it
  // into a failure.
  try {
    ExportSignatures(bucket_key, state);
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[CHE Exporter] Signatures export error: {}", e.what());
  } catch (...) {
    VLOG_WARN(CHE_ENGINE, "[CHE Exporter] Signatures export error: unknown");
  }
  return true;
}

// Turns the source's array into at most kMaxSignatures upload items and posts them unless the same
// payload was the last one confirmed, less than six hours ago. A set signature_source_ wins even
// when it returns an empty text; default_signatures_ is not asked then.
void CloudExporter::ExportSignatures(const std::string& bucket_key, const std::string& state) {
  std::string text;
  if (signature_source_) {
    text = signature_source_();
  } else if (default_signatures_) {
    text = default_signatures_();
  }
  if (text.empty()) return;
  std::string errors;
  const auto parsed = Parse(text, &errors);
  if (!parsed || !parsed->isArray()) {
    VLOG_WARN(CHE_ENGINE, "[CHE Exporter] Failed to parse signatures JSON: {}",
              parsed ? std::string() : LogSafeReply(errors));
    return;
  }
  Json::Value body(Json::arrayValue);
  for (const Json::Value& signature : *parsed) {
    if (!signature.isObject()) continue;
    // Counts accepted items, so entries without a usable name do not use up the limit.
    if (body.size() >= kMaxSignatures) break;
    const Json::Value* name = Member(signature, "process_name");
    if (!name || !name->isString() || name->asString().empty()) continue;
    Json::Value item(Json::objectValue);
    item["executable"] = name->asString();
    item["bucket_key"] = bucket_key;
    item["state"] = state;
    item["cpu_p50"] = GetJsonNumberMember(signature, "avg_cpu_usage");
    item["cpu_p95"] = GetJsonNumberMember(signature, "avg_cpu_usage");
    item["gpu_p50"] = GetJsonNumberMember(signature, "avg_gpu_usage");
    item["mem_mb_p50"] = GetJsonNumberMember(signature, "avg_memory_mb");
    item["disk_mb_p95"] = GetJsonNumberMember(signature, "avg_io_mbps");
    item["net_mb_p95"] = GetJsonNumberMember(signature, "avg_network_mbps");
    item["median_duration_s"] = 0.0;
    const Json::Value* executions = Member(signature, "execution_count");
    // A missing count, a non-integer or one beyond 32 bits becomes 0: 3000000000 fails isInt.
    item["support_count"] = executions && executions->isInt() ? Json::Int(executions->asInt()) : Json::Int(0);
    body.append(std::move(item));
  }
  if (body.empty()) return;
  const std::string payload = WriteCompact(body);
  // The payload holds bucket_key and state, so the same signatures under another state hash
  // differently. Only the last confirmed hash is kept: Idle, Gaming, Idle sends three times.
  const std::string hash = HashAdviceKey(payload);
  const Clock::SteadyTime now = clock_.SteadyNow();
  // Integer division drops the part hour: at 5 h 59 min the result is 5 and the list is skipped,
  // at exactly 6 h it is sent again.
  if (hash == last_signatures_hash_ && last_signatures_sent_ &&
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_signatures_sent_).count() / kNanosecondsPerHour <
          kSignaturesResendHours) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE Exporter] Skipping signatures (unchanged and recent)");
    return;
  }
  std::string reply;
  if (!Post(kSignaturesPath, payload, reply)) {
    VLOG_WARN(CHE_ENGINE, "[CHE Exporter] Failed to POST signatures ({})", body.size());
    return;
  }
  // Remembered only on confirmation, so a failed or unconfirmed list is not held back at the next
  // rollup.
  if (ReplyConfirms(reply)) {
    last_signatures_hash_ = hash;
    last_signatures_sent_ = now;
    VLOG_INFO(CHE_ENGINE, "[CHE Exporter] Signatures ingest ok: count={}", body.size());
  } else {
    VLOG_WARN(CHE_ENGINE, "[CHE Exporter] Signatures ingest responded without ok=true: {}", LogSafeReply(reply));
  }
}

}  // namespace Vantorix::CHE
