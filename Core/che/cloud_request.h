#pragma once
// What the cloud clients (advice, priors, exports) share: the endpoint's base
// address, the hardware bucket key the cloud groups machines by, the advice
// metric names, JSON text for request bodies, readers of reply fields and
// the seeded FNV-1a hash of the advice cache and the signature check.
//
// Replies are outside input. They are parsed with JsonCpp and a field is
// found wherever it stands (ParseReply, FindReplyMember); the two text
// scanners serve only bodies that are not JSON. Texts that may reach the
// user pass through CleanReplyText.
//
// All functions are free and keep no state; they run on their caller's
// thread. Only CloudBaseUrl and BuildHardwareBucketKey read anything (the
// configuration, the database).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "Core/database/hardware_inventory_store.h"

namespace Vantorix::CHE {

// The cloud endpoint's base address (CLOUD_BASE_URL) as read now, without a
// trailing '/'; empty when there is no endpoint to use: under a platform
// root (a test sandbox) the built-in address is never contacted.
std::string CloudBaseUrl();

// How one cloud client sends: who it says it is and how long and how much
// it waits for.
struct CloudPostSettings {
  const char* user_agent = "";
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
  std::size_t max_reply_bytes = 1u << 20;
};

// The one cloud POST: the JSON body to the address; true with the reply for
// a 2xx answer with a non-empty body (an error page is no answer, whatever
// it says). *sent tells whether a request went out: an address the HTTP
// client refuses sends nothing. The reply is left as it was on failure.
bool PostCloudJson(const std::string& url, const std::string& body, const CloudPostSettings& settings,
                   std::string& reply, bool* sent = nullptr);

// The lower-cased ASCII letters and digits of the text, each run of blanks,
// '-' and '_' as one '_' (never first), cut at 12 characters; "unk" when
// nothing is left.
std::string NormalizeBucketToken(std::string_view text);

// "cpu_" + cpu + "_gpu_" + gpu + "_" + disk from the newest stored hardware
// snapshot: each part from the component's properties ("name"; a disk's
// "disk_type", else "type") or, when they hold no text, from its typed
// columns (model, disk_type); the last component of a type with a text
// wins; "unk" for a part without one. The writer's "GPU Not Detected" and a
// disk type "Unknown" count as no text. Never throws.
std::string BuildHardwareBucketKey();
// The same from a given snapshot (none: every part "unk").
std::string HardwareBucketKeyOf(const std::optional<vantorix::service::HardwareSnapshot>& snapshot);

// The key's three parts, for callers that fill in parts still "unk".
struct HardwareBucketParts {
  std::string cpu = "unk";
  std::string gpu = "unk";
  std::string disk = "unk";
  std::string Key() const { return "cpu_" + cpu + "_gpu_" + gpu + "_" + disk; }
};
HardwareBucketParts HardwareBucketPartsOf(const std::optional<vantorix::service::HardwareSnapshot>& snapshot);
// The parts of the newest stored snapshot; every part "unk" when it cannot be read.
HardwareBucketParts LoadHardwareBucketParts();

// The metric name an advice request carries for a component's metric.
std::string NormalizeAdviceMetric(const std::string& component_type, const std::string& metric_name);

// The text escaped for a JSON string (the shared escaper: control bytes as
// \u00XX, invalid UTF-8 as U+FFFD).
std::string EscapeJsonText(std::string_view text);

// The member's text when the value is an object whose member is a string;
// else empty. Never fails on a wrong type.
std::string GetJsonStringMember(const Json::Value& value, const char* name);

// The body parsed as JSON; empty when it is not JSON.
std::optional<Json::Value> ParseReply(std::string_view body);
// The first member of that name: the value's own members first, then, in
// order, those inside its members and elements (depth-first, at most 64
// levels deep); null when there is none.
const Json::Value* FindReplyMember(const Json::Value& value, const char* name);

// Scanners for a body that is not JSON: the first `"name":` at any depth,
// blanks and tabs skipped, then a quoted text taken verbatim up to the next
// quote, or the longest run of digits, '-' and '.' read as a number. The
// output is written only on success.
bool FindJsonStringField(std::string_view body, std::string_view name, std::string& out);
bool FindJsonNumberField(std::string_view body, std::string_view name, double& out);

// A reply text made safe to store and show: valid UTF-8, no control bytes
// other than a line feed, at most 2048 bytes (cut between characters).
std::string CleanReplyText(std::string_view text);
inline constexpr std::size_t kMaxReplyTextBytes = 2048;

// 64-bit FNV-1a from the start value 0x14650fb0739d0383 with the standard
// prime, as 16 lower-case hexadecimal digits.
std::string HashAdviceKey(std::string_view text);

}  // namespace Vantorix::CHE
