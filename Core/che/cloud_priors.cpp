/*
 * Fetches thresholds and known processes for this machine's hardware class and hands them to the
 * threshold manager and the engine. FetchCloudPriors makes one GET and passes the body to
 * ParseCloudPriors, whose helpers fill a local CloudPriors and stop at the first fault. The apply
 * calls come after the whole body has parsed; that order is what keeps a partly valid answer from
 * having an effect, so validation must not move into the apply loop.
 */
#include "Core/che/cloud_priors.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "Core/che/adaptive_thresholds.h"
#include "Core/che/che_engine.h"
#include "Core/che/cloud_request.h"
#include "Platform/http_client.h"

namespace Vantorix::CHE {
namespace {

constexpr const char* kPriorsPath = "/functions/v1/priors";
constexpr const char* kPriorsUserAgent = "Vantorix/PriorsFetcher";
constexpr double kMaxTtlMagnitude = 1e12;

// Read in both directions: PriorStateFromName looks a name up, and ParseKnownProcesses takes the
// names as the keys to search for. The match is case-sensitive, and a key outside this table is
// skipped there.
constexpr std::pair<const char*, SystemState> kStateNames[] = {
    {"Idle", SystemState::IDLE},
    {"Working", SystemState::WORKING},
    {"Gaming", SystemState::GAMING},
    {"Conferencing", SystemState::STREAMING},
};

// Returns false so that a caller can report and leave in one statement; a null error pointer drops
// the text.
bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// A number member: absent leaves the default; present it must be a finite
// JSON number.
bool ReadNumber(const Json::Value& object, const char* name, double& out) {
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  if (member == nullptr) return true;
  if (member->isBool() || !member->isNumeric()) return false;
  const double value = member->asDouble();
  // NaN compares false with everything, so the range tests in ParseThreshold would let it through;
  // it is stopped here.
  if (!std::isfinite(value)) return false;
  out = value;
  return true;
}

// A text member: absent leaves the default; present it must be a string.
bool ReadText(const Json::Value& object, const char* name, std::string& out) {
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  if (member == nullptr) return true;
  if (!member->isString()) return false;
  out = member->asString();
  return true;
}

bool ParseThreshold(const Json::Value& element, CloudThresholdPrior& prior, std::string* error) {
  if (!element.isObject()) return Fail(error, "a threshold is not an object");
  // A missing state and an unknown name both end as IDLE, while a state that is not a text fails
  // the whole answer.
  std::string state = "Idle";
  double samples = 0.0;
  if (!ReadText(element, "component", prior.component) || !ReadText(element, "metric", prior.metric) ||
      !ReadText(element, "state", state)) {
    return Fail(error, "a threshold's component, metric or state is not a text");
  }
  // ReadText accepts an absent member, so this test is what makes component and metric required:
  // left out, they are still empty here.
  if (!IsUsablePriorName(prior.component) || !IsUsablePriorName(prior.metric)) {
    return Fail(error, "a threshold's component or metric is empty or too long");
  }
  if (!ReadNumber(element, "warn", prior.warn) || !ReadNumber(element, "crit", prior.crit) ||
      !ReadNumber(element, "n", samples)) {
    return Fail(error, "a threshold's warn, crit or n is not a number");
  }
  const double limit = AdaptiveThresholdManager::kMaxPriorFigure;
  if (prior.warn < 0.0 || prior.warn > limit || prior.crit < 0.0 || prior.crit > limit) {
    return Fail(error, "a threshold's warn or crit is out of range");
  }
  // The order is checked when both are above zero, since 0 is also what an absent figure leaves. A
  // warn of 80 without a crit passes; 90 with a crit of 80 fails.
  if (prior.warn > 0.0 && prior.crit > 0.0 && prior.warn > prior.crit) {
    return Fail(error, "a threshold's warn is above its crit");
  }
  // Must come before the cast, as converting a double outside the target's range is undefined. A
  // count of 12.9 passes and is cut to 12.
  if (samples < 0.0 || samples >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return Fail(error, "a threshold's n is out of range");
  }
  prior.samples = static_cast<std::int32_t>(std::trunc(samples));
  prior.state = PriorStateFromName(state);
  return true;
}

bool ParseKnownProcesses(const Json::Value& known, KnownProcessTable& table, std::string* error) {
  if (!known.isObject()) return Fail(error, "known_processes is not an object");
  for (const auto& [name, state] : kStateNames) {
    const Json::Value* list = known.find(name, name + std::char_traits<char>::length(name));
    if (list == nullptr) continue;
    if (!list->isArray()) return Fail(error, std::string("the known processes of ") + name + " are not a list");
    std::unordered_set<std::string> names;
    for (const Json::Value& element : *list) {
      // find takes a begin and an end pointer: 10 is the length of "executable" and has to change
      // with the name. The same goes for the two literals in ParseCloudPriors.
      const Json::Value* executable = element.isObject() ? element.find("executable", "executable" + 10) : nullptr;
      if (executable == nullptr || !executable->isString()) {
        return Fail(error, std::string("a known process of ") + name + " has no executable text");
      }
      // The set drops names listed twice.
      names.insert(executable->asString());
    }
    // An empty list leaves no entry, so it reads the same as a state that was not sent.
    if (!names.empty()) table[state] = std::move(names);
  }
  return true;
}

bool PriorsHttpGet(const std::string& url, std::string& body) {
  vantorix::platform::HttpRequest request;
  request.url = url;
  request.user_agent = kPriorsUserAgent;
  request.headers = {"Accept: application/json"};
  request.connect_timeout = kPriorsConnectTimeout;
  request.total_timeout = kPriorsTotalTimeout;
  vantorix::platform::HttpResponse response = vantorix::platform::HttpFetch(request);
  // An empty body counts as a failure even with a 2xx status, and the caller's body is then left
  // as it was.
  if (!response.Success() || response.body.empty()) return false;
  body = std::move(response.body);
  return true;
}

}  // namespace

bool IsUsablePriorName(const std::string& name) { return !name.empty() && name.size() <= kMaxPriorNameBytes; }

SystemState PriorStateFromName(const std::string& name) {
  for (const auto& [text, state] : kStateNames) {
    if (name == text) return state;
  }
  return SystemState::IDLE;
}

bool ParseCloudPriors(const std::string& body, CloudPriors& out, std::string* error) {
  const std::optional<Json::Value> json = ParseReply(body);
  if (!json) return Fail(error, "the answer is not JSON");
  if (!json->isObject()) return Fail(error, "the answer is not an object");
  // Filled locally and moved to out at the very end, so a failure leaves the caller's object
  // untouched.
  CloudPriors priors;
  if (const Json::Value* thresholds = json->find("thresholds", "thresholds" + 10)) {
    if (!thresholds->isArray()) return Fail(error, "thresholds is not a list");
    if (thresholds->size() > kMaxPriorThresholds) return Fail(error, "too many thresholds");
    for (const Json::Value& element : *thresholds) {
      CloudThresholdPrior prior;
      if (!ParseThreshold(element, prior, error)) return false;
      priors.thresholds.push_back(std::move(prior));
    }
  }
  double ttl = 3600.0;
  if (!ReadNumber(*json, "ttl_s", ttl)) return Fail(error, "ttl_s is not a number");
  // Clamped before the cast for the same reason as a threshold's n: 1e300 becomes 1e12, and 59.9
  // becomes 59. A negative lifetime is kept and dealt with in FetchCloudPriors.
  priors.ttl_s = static_cast<std::int64_t>(std::trunc(std::clamp(ttl, -kMaxTtlMagnitude, kMaxTtlMagnitude)));
  if (const Json::Value* known = json->find("known_processes", "known_processes" + 15)) {
    if (!ParseKnownProcesses(*known, priors.known_processes, error)) return false;
  }
  out = std::move(priors);
  return true;
}

bool FetchCloudPriors(AdaptiveThresholdManager* thresholds, CHEEngine* engine) {
  if (thresholds == nullptr || engine == nullptr) return false;
  try {
    const std::string base = CloudBaseUrl();
    // CloudBaseUrl gives an empty text when there is no endpoint to use, and then no request is
    // made.
    if (base.empty()) return false;
    // The key holds only lower-case letters, digits and '_': no escaping.
    const std::string url = base + kPriorsPath + "?bucket_key=" + BuildHardwareBucketKey() + "&days=7&top=20";
    std::string body;
    if (!PriorsHttpGet(url, body)) return false;
    CloudPriors priors;
    if (!ParseCloudPriors(body, priors)) return false;
    for (const CloudThresholdPrior& prior : priors.thresholds) {
      thresholds->ApplyCloudPrior(prior.component, prior.metric, prior.state, prior.warn, prior.crit, prior.samples);
    }
    // Brings the 64-bit lifetime into int range: -500 becomes -1, 3600 stays, and anything above
    // 2^30 becomes 2^30.
    engine->ApplyCloudProcessPriors(static_cast<int>(std::clamp<std::int64_t>(priors.ttl_s, -1, 1LL << 30)),
                                    priors.known_processes);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Vantorix::CHE
