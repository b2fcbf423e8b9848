/*
 * Holds what the cloud clients share: the endpoint address, the hardware class key, readers for
 * replies, a text cleaner, a hash and one POST routine. The key comes from the latest stored
 * snapshot, whose CPU, GPU and disk names are cut down to short tokens. Replies can be read in two
 * ways: ParseReply with FindReplyMember for well-formed JSON, or the FindJson...Field scanners,
 * which work on the raw text and so do not need the body to parse. A scanner that finds nothing
 * leaves the caller's output as it was.
 */
#include "Core/che/cloud_request.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <utility>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/json_reader.h"
#include "Core/shared-utils/json_writer.h"
#include "Platform/http_client.h"
#include "Platform/paths.h"
#include "Platform/utf8.h"

namespace Vantorix::CHE {
namespace {

constexpr std::size_t kBucketTokenLength = 12;
// Serves as the parser's nesting limit and as FindMember's recursion limit, so a deeply nested
// reply cannot use up the stack.
constexpr int kMaxReplyDepth = 64;
// Together with the prime this fixes the results of HashAdviceKey; a change to either gives other
// keys for the same texts.
constexpr std::uint64_t kAdviceHashStart = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first `"name":` of the body; npos when there is none.
std::size_t FieldValueStart(std::string_view body, std::string_view name) {
  // The colon must follow the closing quote directly, while blanks and tabs after it are skipped:
  // for "score": 7 the result is the position of the 7. It can equal the body's size when nothing
  // follows, which callers must test.
  const std::string pattern = "\"" + std::string(name) + "\":";
  std::size_t at = body.find(pattern);
  if (at == std::string_view::npos) return at;
  at += pattern.size();
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
  return at;
}

const Json::Value* FindMember(const Json::Value& value, const char* name, int depth) {
  if (depth > kMaxReplyDepth) return nullptr;
  if (value.isObject()) {
    // An object's own member wins over deeper ones. Below that the search goes depth first, so in
    // {"a":{"b":{"x":1}},"c":{"x":2}} it finds 1, although 2 lies nearer the top.
    if (const Json::Value* own = value.find(name, name + std::char_traits<char>::length(name))) return own;
    for (const auto& member : value) {
      if (const Json::Value* found = FindMember(member, name, depth + 1)) return found;
    }
  } else if (value.isArray()) {
    for (const auto& element : value) {
      if (const Json::Value* found = FindMember(element, name, depth + 1)) return found;
    }
  }
  return nullptr;
}

}  // namespace

std::string CloudBaseUrl() {
  // Holding the shared pointer keeps this configuration alive while it is read.
  const std::shared_ptr<const ServiceConfig> config = ConfigManager::GetInstance().GetConfig();
  // A copy, because trailing slashes are trimmed below: callers append paths that start with '/',
  // such as the priors path.
  std::string url = config->CLOUD_BASE_URL;
  // A sandboxed process (tests, tools) reaches only the endpoint it was given.
  if (url == kBuiltInCloudBaseUrl && !vantorix::platform::PlatformRoot().empty()) return {};
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string NormalizeBucketToken(std::string_view text) {
  std::string token;
  for (const char raw : text) {
    // Counts kept characters, not those read. "Fast-Chip (X) 9000" gives "fast_chip_x_": the
    // brackets vanish, both separators turn into '_', and the twelfth character ends the token.
    if (token.size() >= kBucketTokenLength) break;
    const auto c = static_cast<unsigned char>(raw);
    if (IsAsciiAlnum(c)) {
      token.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (c == ' ' || c == '-' || c == '_') {
      // A separator at the start is dropped and a run of them gives a single '_'.
      if (!token.empty() && token.back() != '_') token.push_back('_');
    }
  }
  // A text without a single ASCII letter or digit still gives a token, so the key has no empty
  // part from here.
  return token.empty() ? "unk" : token;
}

HardwareBucketParts HardwareBucketPartsOf(const std::optional<vantorix::service::HardwareSnapshot>& snapshot) {
  HardwareBucketParts parts;
  if (snapshot) {
    for (const vantorix::service::HardwareComponentEntry& component : snapshot->components) {
      const std::string& type = component.component_type;
      if (type == "CPU") {
        std::string name = GetJsonStringMember(component.properties, "name");
        // "Unknown" is a placeholder; taken as a name it would become a token of its own. The GPU
        // and disk branches screen out theirs likewise.
        if (name.empty() && component.model != "Unknown") name = component.model;
        // A later CPU with a name overwrites an earlier one, so the last in stored order decides;
        // BuildMachineSummary takes the first instead. A nameless one changes nothing.
        if (!name.empty()) parts.cpu = NormalizeBucketToken(name);
      } else if (type == "GPU") {
        std::string name = GetJsonStringMember(component.properties, "name");
        if (name.empty() && component.model != "GPU Not Detected") name = component.model;
        if (!name.empty()) parts.gpu = NormalizeBucketToken(name);
      } else if (type == "Disk") {
        std::string kind = GetJsonStringMember(component.properties, "disk_type");
        if (kind.empty()) kind = GetJsonStringMember(component.properties, "type");
        if (kind.empty() && component.disk_type != "Unknown") kind = component.disk_type;
        if (!kind.empty()) parts.disk = NormalizeBucketToken(kind);
      }
    }
  }
  return parts;
}

std::string HardwareBucketKeyOf(const std::optional<vantorix::service::HardwareSnapshot>& snapshot) {
  return HardwareBucketPartsOf(snapshot).Key();
}

HardwareBucketParts LoadHardwareBucketParts() {
  try {
    return HardwareBucketPartsOf(vantorix::service::HardwareInventoryStore::LoadLatestHardwareSnapshot());
  } catch (...) {
    // A failed load gives the default parts, so a key can still be formed and callers need no
    // error path.
    return HardwareBucketParts{};
  }
}

std::string BuildHardwareBucketKey() { return LoadHardwareBucketParts().Key(); }

std::string NormalizeAdviceMetric(const std::string& component_type, const std::string& metric_name) {
  std::string metric = metric_name;
  // These general names get their meaning from the component: "usage" of a "GPU" becomes
  // "gpu_usage", while for a type not listed here, such as "Disk", it stays "usage".
  if (metric == "utilization" || metric == "utilization_percent" || metric == "usage") {
    if (component_type == "CPU") {
      metric = "cpu_usage";
    } else if (component_type == "GPU") {
      metric = "gpu_usage";
    } else if (component_type == "Memory") {
      metric = "memory_usage";
    }
  }
  if (metric == "download_mbps" || metric == "network_mbps") metric = "nic_throughput";
  if (metric == "read_speed" || metric == "write_speed" || metric == "disk_io_rate") metric = "disk_io";
  return metric;
}

std::string EscapeJsonText(std::string_view text) { return JsonEscape(text); }

std::string GetJsonStringMember(const Json::Value& value, const char* name) {
  if (!value.isObject()) return {};
  const Json::Value* member = value.find(name, name + std::char_traits<char>::length(name));
  // The type test matters because asString would turn a number into text; here a member holding 5
  // gives an empty text.
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

std::optional<Json::Value> ParseReply(std::string_view body) {
  if (body.empty()) return std::nullopt;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = kMaxReplyDepth;
  Json::Value value;
  if (!Vantorix::ReadJson(body, builder, value)) return std::nullopt;
  return value;
}

// The pointer leads into value and is good only as long as value lives unchanged; null means not
// found within the depth limit.
const Json::Value* FindReplyMember(const Json::Value& value, const char* name) { return FindMember(value, name, 0); }

bool FindJsonStringField(std::string_view body, std::string_view name, std::string& out) {
  const std::size_t at = FieldValueStart(body, name);
  if (at == std::string_view::npos || at >= body.size() || body[at] != '"') return false;
  // The text is taken raw up to the next quote, so an escape such as \n stays two characters.
  const std::size_t end = body.find('"', at + 1);
  if (end == std::string_view::npos) return false;
  out = std::string(body.substr(at + 1, end - at - 1));
  return true;
}

bool FindJsonNumberField(std::string_view body, std::string_view name, double& out) {
  const std::size_t at = FieldValueStart(body, name);
  if (at == std::string_view::npos || at >= body.size()) return false;
  std::size_t end = at;
  while (end < body.size() && ((body[end] >= '0' && body[end] <= '9') || body[end] == '-' || body[end] == '.')) ++end;
  // The run is empty when the value starts with something else, as null or a quoted "5" does.
  if (end == at) return false;
  double value = 0.0;
  // The longest valid prefix of the run, as strtod reads it; the run holds
  // no exponent, so none is read.
  const auto [ptr, ec] = std::from_chars(body.data() + at, body.data() + end, value, std::chars_format::fixed);
  // "1.2.3" gives 1.2, while a lone "-" has no valid prefix and gives false.
  if (ec != std::errc() || ptr == body.data() + at) return false;
  out = value;
  return true;
}

std::string CleanReplyText(std::string_view text) {
  const std::string valid = vantorix::platform::SanitizeUtf8(text);
  std::string kept;
  kept.reserve(valid.size());
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    // Tabs and carriage returns go as well; the newline is the one control character kept. Bytes
    // of multi-byte characters are 0x80 or more, so dropping these cannot split one.
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) continue;
    kept.push_back(c);
  }
  // Cut last, so that dropped bytes do not count towards the limit.
  return vantorix::platform::TruncateUtf8(kept, kMaxReplyTextBytes);
}

std::string HashAdviceKey(std::string_view text) {
  std::uint64_t hash = kAdviceHashStart;
  for (const char c : text) {
    // The cast keeps a byte from 0x80 up from being sign-extended and flipping the upper 56 bits.
    // The product wraps modulo 2^64, which is well defined for unsigned types.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  // Sixteen hex digits and the NUL; the zero padding gives keys of equal length.
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

bool PostCloudJson(const std::string& url, const std::string& body, const CloudPostSettings& settings,
                   std::string& reply, bool* sent) {
  // Set before anything else, so the flag is valid even if building the request throws.
  if (sent != nullptr) *sent = false;
  vantorix::platform::HttpRequest request;
  request.method = vantorix::platform::HttpMethod::kPost;
  request.url = url;
  request.user_agent = settings.user_agent;
  request.headers = {"Content-Type: application/json; charset=utf-8"};
  request.body = body;
  request.connect_timeout = settings.connect_timeout;
  request.total_timeout = settings.total_timeout;
  request.max_body_bytes = settings.max_reply_bytes;
  vantorix::platform::HttpResponse response = vantorix::platform::HttpFetch(request);
  // Anything but a refused address counts as sent, a failed connection included, so the flag does
  // not say that the server got the request.
  if (sent != nullptr) *sent = response.outcome != vantorix::platform::HttpOutcome::kAddressRefused;
  // A 2xx answer without a body is false too, with *sent true; reply is then left as it was.
  if (!response.Success() || response.body.empty()) return false;
  reply = std::move(response.body);
  return true;
}

}  // namespace Vantorix::CHE
