#pragma once
// Text utilities shared by the HTTP server's route handlers. All take and
// return byte strings (UTF-8 where the content is text), are pure (except
// GetConfigOrDefault, which reads the configuration) and thread-safe.
// Strings put into JSON go through Core/shared-utils/json_writer.h.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorix::service {

// The request path's decoding: "%XY" with two hexadecimal digits becomes that
// byte, '+' a space; every other character, a '%' among them when it is not
// followed by two hexadecimal digits, is kept.
std::string UrlDecode(std::string_view text);

// The decoding of query and form values: as UrlDecode, except that the two
// characters after a '%' are read the way formatted stream input reads a
// hexadecimal number (leading blanks skipped, an optional sign, digits up to
// the first other character; the low 8 bits are kept), so "%4G" gives the
// byte 0x04 with the G consumed.
std::string UrlDecodeComponent(std::string_view text);

// The value of the first parameter named exactly name in a query or form
// text ("a=1&b=2"), decoded with UrlDecodeComponent; empty when absent. A
// parameter without '=' has an empty value.
std::string GetQueryParam(std::string_view query, std::string_view name);

// The top-level member key of a JSON object body: a string decoded, a number
// or true/false as its JSON text; empty when the body is no JSON object or
// the member is absent, null, an object or an array.
std::string ExtractJsonField(std::string_view body, std::string_view key);

// The text after the first "\r\n\r\n" of a whole request, else after the
// first "\n\n"; empty when there is neither.
std::string GetRequestBody(std::string_view request);

// "1970-01-01T00:00:01.234Z" from a count of 100-nanosecond units since
// 1970-01-01 00:00 UTC.
std::string FormatIso8601Utc(std::int64_t ticks);

// {"error":"<text>"}, the text escaped.
std::string JsonErrorBody(std::string_view text);

// The configuration's value for key, else the default text.
std::string GetConfigOrDefault(std::string_view key, std::string_view default_value);

// The filter of the decision-record listing: subsystem (exact proposal kind,
// empty for any), tier ("early" keeps early warnings, "alarm" alarms, any
// other text keeps both) and since (milliseconds since 1970, 0 for any).
struct DecisionFilter {
  std::string subsystem;
  std::string tier;
  std::uint64_t since_ms = 0;
};

// record_kind: "early_warning" or "alarm"; proposal_kind and
// proposal_ticks (100-nanosecond units since 1970) are the record's proposal.
bool MatchesDecisionFilter(const DecisionFilter& filter, std::string_view record_kind, std::string_view proposal_kind,
                           std::int64_t proposal_ticks);

// Outside text fit for a log line: control bytes and DEL become '?', and a
// text longer than max_bytes is cut there with "..." appended.
std::string LoggableText(std::string_view text, std::size_t max_bytes = 200);

}  // namespace vantorix::service
