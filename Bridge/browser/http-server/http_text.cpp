/*
 * Turns request text into plain values and values into answer or log text. Query lookup splits the
 * raw query first and decodes only the value it found, while JSON fields, the body and decision
 * filters are read independently of it. Functions here keep no state between calls; only the
 * configuration lookup reaches outside, to a shared instance. Absent or unusable input mostly
 * yields an empty string, so callers cannot tell it from an empty value.
 */
#include "Bridge/browser/http-server/http_text.h"

#include <chrono>

#include <fmt/format.h>
#include <json/json.h>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/json_reader.h"
#include "Core/shared-utils/json_writer.h"

namespace vantorix::service {
namespace {

// Returns -1 for a character that is no hexadecimal digit; callers test for that before using the
// value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsStreamSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the two characters the way `stream >> std::hex >> n` would: blanks,
// a sign, then hexadecimal digits up to the first other character.
bool ReadStreamHex(std::string_view two, int* value) {
  std::size_t i = 0;
  while (i < two.size() && IsStreamSpace(two[i])) ++i;
  bool negative = false;
  if (i < two.size() && (two[i] == '+' || two[i] == '-')) {
    negative = two[i] == '-';
    ++i;
  }
  int number = 0;
  bool any = false;
  for (; i < two.size() && HexValue(two[i]) >= 0; ++i) {
    number = number * 16 + HexValue(two[i]);
    any = true;
  }
  // Without a digit the caller's value stays untouched and the escape counts as invalid: "G1"
  // fails, while "4G" gives 4 and "-1" gives -1.
  if (!any) return false;
  *value = negative ? -number : number;
  return true;
}

// Floor division, so times before 1970 still give a valid clock reading.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // Division truncates toward zero, so a negative inexact quotient is one too high: -1 / 10 is 0
  // and becomes -1.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Strict decoding: an escape needs two hexadecimal digits, otherwise its '%' stays as text and the
// following characters are read normally.
std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string UrlDecodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int value = 0;
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && ReadStreamHex(text.substr(i + 1, 2), &value)) {
      // The mask wraps a negative number into one byte, so "%-1" becomes 0xFF. Both characters are
      // consumed even when only one was a digit.
      out += static_cast<char>(static_cast<unsigned char>(value & 0xFF));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first matching name wins, and names are compared undecoded. Splitting before decoding keeps
// an escaped '&' or '=' inside its value.
std::string GetQueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (part.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : UrlDecodeComponent(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string ExtractJsonField(std::string_view body, std::string_view key) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Text after the JSON document makes the whole body unreadable, which gives an empty result.
  builder["failIfExtra"] = true;
  Json::Value root;
  if (!Vantorix::ReadJson(body, builder, root) || !root.isObject()) return {};
  const Json::Value* member = root.find(key.data(), key.data() + key.size());
  if (member == nullptr) return {};
  switch (member->type()) {
    case Json::stringValue:
      return member->asString();
    case Json::booleanValue:
      return member->asBool() ? "true" : "false";
    case Json::intValue:
      return fmt::format("{}", member->asInt64());
    // Read as unsigned because asInt64 throws for values above the signed range.
    case Json::uintValue:
      return fmt::format("{}", member->asUInt64());
    case Json::realValue:
      return Vantorix::JsonNumber(member->asDouble());
    default:
      return {};
  }
}

// A CRLF blank line is looked for first, across the whole request; bare line feeds count only when
// there is none.
std::string GetRequestBody(std::string_view request) {
  if (const std::size_t at = request.find("\r\n\r\n"); at != std::string_view::npos) {
    return std::string(request.substr(at + 4));
  }
  if (const std::size_t at = request.find("\n\n"); at != std::string_view::npos) {
    return std::string(request.substr(at + 2));
  }
  return {};
}

std::string FormatIso8601Utc(std::int64_t ticks) {
  using namespace std::chrono;
  const std::int64_t seconds_since_epoch = FloorDiv(ticks, 10'000'000);
  // Both divisions round down, so the remainder stays within 0 to 999: tick -1 gives second -1 and
  // millisecond -1 + 1000 = 999, printed as 1969-12-31T23:59:59.999Z.
  const std::int64_t milliseconds = FloorDiv(ticks, 10'000) - seconds_since_epoch * 1000;
  const sys_seconds moment{seconds{seconds_since_epoch}};
  const sys_days day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{moment - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), milliseconds);
}

std::string GetConfigOrDefault(std::string_view key, std::string_view default_value) {
  // A stored empty value is returned as it is; the default stands in only for a missing one.
  if (auto value = Vantorix::ConfigManager::GetInstance().GetValue(key)) return *value;
  return std::string(default_value);
}

bool MatchesDecisionFilter(const DecisionFilter& filter, std::string_view record_kind, std::string_view proposal_kind,
                           std::int64_t proposal_ticks) {
  if (!filter.subsystem.empty() && filter.subsystem != proposal_kind) return false;
  // A tier other than "early" or "alarm" excludes nothing.
  if (filter.tier == "early" && record_kind != "early_warning") return false;
  if (filter.tier == "alarm" && record_kind != "alarm") return false;
  if (filter.since_ms == 0) return true;
  const std::int64_t proposal_ms = proposal_ticks / 10'000;
  // The sign is checked before the cast, since a negative time would turn into a huge unsigned one
  // and pass. The limit itself is included.
  return proposal_ms >= 0 && static_cast<std::uint64_t>(proposal_ms) >= filter.since_ms;
}

std::string JsonErrorBody(std::string_view text) { return "{\"error\":" + Vantorix::JsonString(text) + "}"; }

std::string LoggableText(std::string_view text, std::size_t max_bytes) {
  const bool cut = text.size() > max_bytes;
  std::string out(text.substr(0, max_bytes));
  for (char& c : out) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for control characters
    // where char is signed. Replacing line breaks keeps the text on one log line.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  // The dots come on top of max_bytes, so the result can be three bytes longer.
  if (cut) out += "...";
  return out;
}

}  // namespace vantorix::service
