/*
 * Turns one proposed event into recommended actions in two languages and optional thresholds,
 * asking the cloud only when the cache has no live answer. TryFetchCloudAdvice carries the flow:
 * it gathers activity and top process, hashes the situation into a key, looks that up, and on a
 * miss builds the JSON body, posts it and reads the reply. Replies with at least one text are
 * stored under the key, and every path returns false rather than letting an exception out. The
 * cache and the counters are the state shared between calls, so the caller must serialise them.
 */
#include "Core/che/che_decision_advice.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "Core/che/cloud_request.h"
#include "Core/database/hardware_inventory_store.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr const char* kAdvicePath = "/functions/v1/advice";
constexpr const char* kUserAgent = "Vantorix/CHE-Client";
constexpr std::int64_t kLogEveryCalls = 50;

// A threshold the reply may tune: finite and in (0, 10^6], else 0 ("none").
double SaneThreshold(double value) {
  // A figure above the limit is dropped, not capped: 1000000 passes, 1000001 becomes 0.
  return std::isfinite(value) && value > 0.0 && value <= CloudAdviceClient::kMaxThreshold ? value : 0.0;
}

// Takes the null of a failed lookup, so callers can pass FindReplyMember's result straight in. A
// quoted number such as "900" is not numeric and counts as absent, which leaves the caller's
// default standing.
std::optional<double> NumberOf(const Json::Value* value) {
  if (value == nullptr || value->isBool() || !value->isNumeric()) return std::nullopt;
  const double number = value->asDouble();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// The texts are optional so that a missing one can be told from one that was given; the numbers
// need no such mark, as their defaults already mean "not given".
struct AdviceReply {
  std::optional<std::string> english;
  std::optional<std::string> greek;
  std::int64_t ttl_s = CloudAdviceClient::kDefaultTtlSeconds;
  double warn = 0.0;
  double crit = 0.0;
};

// The argument must be finite. Clamping comes before the cast, because converting a double outside
// the 64-bit range is undefined: 90.7 gives 90, 1e12 gives 86400 and -5 gives -1.
std::int64_t TtlOf(double seconds) {
  // Truncated to whole seconds; zero or negative gives an entry that is
  // already stale, as the reply asks.
  return static_cast<std::int64_t>(std::clamp(std::trunc(seconds), -1.0, double(CloudAdviceClient::kMaxTtlSeconds)));
}

// A body that parses is read by members alone; the scanners below run only when parsing fails, so
// the two readings never mix.
AdviceReply ReadAdviceReply(const std::string& body) {
  AdviceReply reply;
  if (const std::optional<Json::Value> json = ParseReply(body)) {
    for (auto [name, text] :
         {std::pair{"recommended_action_en", &reply.english}, std::pair{"recommended_action_el", &reply.greek}}) {
      const Json::Value* member = FindReplyMember(*json, name);
      if (member != nullptr && member->isString()) *text = CleanReplyText(member->asString());
    }
    if (const auto ttl = NumberOf(FindReplyMember(*json, "cache_ttl_s"))) reply.ttl_s = TtlOf(*ttl);
    if (const auto warn = NumberOf(FindReplyMember(*json, "warn"))) reply.warn = SaneThreshold(*warn);
    if (const Json::Value* tuned = FindReplyMember(*json, "tuned_thresholds")) {
      // The nested crit wins and the top-level one is the fallback, but neither is read unless
      // tuned_thresholds is present. The text branch below keeps the same condition.
      const Json::Value* crit = FindReplyMember(*tuned, "crit");
      if (crit == nullptr) crit = FindReplyMember(*json, "crit");
      if (const auto value = NumberOf(crit)) reply.crit = SaneThreshold(*value);
    }
    return reply;
  }
  // Not JSON: the text scanners, whose texts are not decoded.
  std::string text;
  if (FindJsonStringField(body, "recommended_action_en", text)) reply.english = CleanReplyText(text);
  if (FindJsonStringField(body, "recommended_action_el", text)) reply.greek = CleanReplyText(text);
  double number = 0.0;
  if (FindJsonNumberField(body, "cache_ttl_s", number) && std::isfinite(number)) reply.ttl_s = TtlOf(number);
  if (FindJsonNumberField(body, "warn", number)) reply.warn = SaneThreshold(number);
  if (body.find("\"tuned_thresholds\"") != std::string::npos && FindJsonNumberField(body, "crit", number)) {
    reply.crit = SaneThreshold(number);
  }
  return reply;
}

// A missing record, an empty id and an exception all end in the same placeholder, so the request
// can still be sent.
std::string MachineHash() {
  try {
    const auto identity = vantorix::service::HardwareInventoryStore::LoadMachineIdentity();
    if (identity && !identity->machine_id.empty()) return identity->machine_id;
  } catch (...) {
  }
  return "m_unknown";
}

}  // namespace

CloudAdviceClient::CloudAdviceClient(const Clock& clock, CloudAdviceEnvironment environment)
    : clock_(clock), environment_(std::move(environment)) {}

std::string CloudAdviceClient::BuildAdviceRequestJson(const ProposedEvent& event, const std::string& activity,
                                                      const std::string& top, const std::string& machine_hash,
                                                      const std::string& bucket_key, std::int64_t timestamp_ms) {
  std::string body = "{";
  body += "\"version\":\"1.0\",";
  body += "\"machine_hash\":\"" + EscapeJsonText(machine_hash) + "\",";
  body += "\"bucket_key\":\"" + EscapeJsonText(bucket_key) + "\",";
  body += "\"timestamp_ms\":" + std::to_string(timestamp_ms) + ",";
  body += "\"state\":\"" + EscapeJsonText(activity) + "\",";
  body += "\"component\":\"" + EscapeJsonText(event.component_type) + "\",";
  body += "\"metric\":\"" + EscapeJsonText(NormalizeAdviceMetric(event.component_type, event.metric_name)) + "\",";
  body += "\"value\":" + JsonNumberG(event.value, 6, "0") + ",";
  body += "\"baseline\":" + JsonNumberG(event.reference, 6, "0") + ",";
  body += "\"persistence_s\":60";
  // This optional member comes last and brings its own leading comma, which is why persistence_s
  // ends without one.
  if (!top.empty()) body += ",\"top_processes\":[{\"name\":\"" + EscapeJsonText(top) + "\"}]";
  body += "}";
  return body;
}

bool CloudAdviceClient::PostAdviceRequest(const std::string& url, const std::string& body, std::string& reply) {
  return PostCloudJson(url, body, {kUserAgent, kConnectTimeout, kTotalTimeout}, reply);
}

void CloudAdviceClient::Record(bool success, int latency_ms, bool cache_hit) {
  if (!environment_.record_result) return;
  // An exception from the recorder stops here; otherwise the catch in TryFetchCloudAdvice would
  // turn advice already obtained into a failure.
  try {
    environment_.record_result(success, latency_ms, cache_hit);
  } catch (...) {
  }
}

void CloudAdviceClient::Store(const std::string& key, AdviceCacheEntry entry, Clock::SteadyTime now) {
  std::erase_if(cache_, [now](const auto& item) { return !(now < item.second.expires_at); });
  // The old entry must go first: emplace would keep it, and counting it in a full cache would push
  // out another entry needlessly.
  cache_.erase(key);
  while (cache_.size() >= kMaxCacheEntries) {
    const auto soonest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    cache_.erase(soonest);
  }
  cache_.emplace(key, std::move(entry));
}

bool CloudAdviceClient::TryFetchCloudAdvice(const ProposedEvent& event, std::string& english, std::string& greek,
                                            double& warn, double& crit) {
  try {
    const std::string activity = environment_.activity ? environment_.activity() : std::string("Working");
    std::string top;
    // A failing process lookup costs only the process name; without this inner try the outer one
    // would give up the whole request.
    try {
      if (environment_.top_process) top = environment_.top_process();
    } catch (...) {
      top.clear();
    }

    // Rounding down to tenths lets small jitter share an entry: 93.47 and 93.41 both become 93.4.
    // The component_id is left out, as it is in the request body, so parts of one type with equal
    // readings share an answer.
    std::string key_text = event.component_type + "|" + event.metric_name + "|" + activity + "|" +
                           JsonNumberG(std::floor(event.value * 10.0) / 10.0, 6, "0") + "|" +
                           JsonNumberG(std::floor(event.reference * 10.0) / 10.0, 6, "0");
    if (!top.empty()) key_text += "|" + top;
    const std::string key = HashAdviceKey(key_text);

    const Clock::SteadyTime now = clock_.SteadyNow();
    if (const auto it = cache_.find(key); it != cache_.end() && now < it->second.expires_at) {
      english = it->second.text_en;
      greek = it->second.text_el;
      warn = it->second.warn;
      crit = it->second.crit;
      ++counters_.cache_hits;
      Record(true, 0, true);
      return true;
    }

    const std::string base = environment_.base_url ? environment_.base_url() : CloudBaseUrl();
    if (base.empty()) return false;  // no endpoint to ask: the local texts stand

    const std::string body = BuildAdviceRequestJson(event, activity, top, MachineHash(), BuildHardwareBucketKey(),
                                                    clock_.UnixMilliseconds());
    ++counters_.calls;
    const auto t0 = std::chrono::steady_clock::now();
    std::string response;
    // A failure leaves the outputs untouched and is not cached, so the next call for the same
    // situation asks again.
    if (!PostAdviceRequest(base + kAdvicePath, body, response)) {
      ++counters_.timeouts;
      Record(false, 0, false);
      return false;
    }

    const AdviceReply reply = ReadAdviceReply(response);
    const bool advised = reply.english.has_value() || reply.greek.has_value();
    // A language missing from the reply leaves the caller's string as it was.
    if (reply.english) english = *reply.english;
    if (reply.greek) greek = *reply.greek;
    if (advised) {
      ++counters_.success;
      // The lifetime counts from the lookup, before the request went out, so the time spent
      // waiting is part of it.
      Store(key, AdviceCacheEntry{english, greek, now + std::chrono::seconds(reply.ttl_s), reply.warn, reply.crit},
            now);
      const auto elapsed = std::chrono::steady_clock::now() - t0;
      Record(true, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()), false);
    }
    // Cache hits return earlier without raising calls, so they cannot repeat the line for the same
    // count.
    if (counters_.calls % kLogEveryCalls == 0) {
      VLOG_DEBUG(CHE_ENGINE, "[CHE Advice] calls={}, success={}, timeouts={}, cache_hits={}", counters_.calls,
                 counters_.success, counters_.timeouts, counters_.cache_hits);
    }
    warn = reply.warn;
    crit = reply.crit;
    return advised;
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "CHE cloud advice error: {}", e.what());
    return false;
  } catch (...) {
    return false;
  }
}

bool CloudAdviceClient::Fetch(const ProposedEvent& event, CloudAdvice& advice) {
  return TryFetchCloudAdvice(event, advice.text_en, advice.text_el, advice.warn, advice.crit);
}

}  // namespace Vantorix::CHE
