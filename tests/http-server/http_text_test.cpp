// The HTTP server's pure text pieces: decoding, parameters, JSON members,
// time stamps, the decision filter, reason phrases, content types, the
// first-run name rule and the loopback checks.

#include "Bridge/browser/http-server/http_text.h"

#include <gtest/gtest.h>

#include "Bridge/browser/http-server/http_status.h"
#include "Bridge/browser/http-server/identity_value.h"
#include "Bridge/browser/http-server/mime_type.h"
#include "Bridge/browser/http-server/origin_policy.h"
#include "Platform/utf8.h"

namespace vantorix::service {
namespace {

// Calls the server's text helpers directly, with no socket or running server, and compares the
// results with expected values. Larger sets of inputs sit in tables walked by a loop that streams
// the input into the failure message, so a broken row can be told from the rest. The tests share
// no state and can run alone or in any order.
TEST(UrlDecoding, PathAndComponentDifferOnlyOnMalformedEscapes) {
  struct Case {
    std::string in, path, component;
  } cases[] = {
      {"a+b%20c", "a b c", "a b c"},
      {"%2e%2E/%2F", "..//", "..//"},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},                   // one character after '%': kept by both
      {"%4G", "%4G", std::string("\x04")},  // stream input reads the 4 and consumes the G
      {"% 4", "% 4", std::string("\x04")},  // leading blank skipped
      {"%-1", "%-1", std::string("\xFF")},  // a sign, then the low 8 bits
      {"%zz", "%zz", "%zz"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // Both decoders turn '+' into a blank and leave dots alone: "%2e%2E/%2F" comes out as "..//",
    // so a check for ".." has to look at the decoded text.
    EXPECT_EQ(UrlDecode(c.in), c.path) << c.in;
    EXPECT_EQ(UrlDecodeComponent(c.in), c.component) << c.in;
  }
}

TEST(GetQueryParam, MatchesTheExactNameOnly) {
  EXPECT_EQ(GetQueryParam("xtier=1&tier=2", "tier"), "2");  // xtier is another parameter
  EXPECT_EQ(GetQueryParam("tier=1&tier=2", "tier"), "1");   // the first of two
  EXPECT_EQ(GetQueryParam("xlimit=7", "limit"), "");
  EXPECT_EQ(GetQueryParam("limit=5&x=1", "limit"), "5");
  EXPECT_EQ(GetQueryParam("a=Acme%20Ltd&b=Jo+Doe", "b"), "Jo Doe");
  // A name without '=' reads as empty, the same as an absent one, so callers cannot tell the two
  // apart.
  EXPECT_EQ(GetQueryParam("flag&a=1", "flag"), "");
  // The empty piece between the two '&' is passed over, and %3D is decoded only after the split at
  // '=', so it stays part of the value.
  EXPECT_EQ(GetQueryParam("a=1&&b=x%3Dy", "b"), "x=y");
  EXPECT_EQ(GetQueryParam("", "a"), "");
}

TEST(ExtractJsonField, ReadsTopLevelMembersByExactName) {
  EXPECT_EQ(ExtractJsonField(R"({"a": 5 , "b":1})", "a"), "5");
  EXPECT_EQ(ExtractJsonField(R"({"k":"x\"y"})", "k"), "x\"y");  // escapes decoded
  EXPECT_EQ(ExtractJsonField(R"({"name":"O\u0027Brien \u00e9"})", "name"), "O'Brien \xC3\xA9");
  EXPECT_EQ(ExtractJsonField(R"({"company_name":"Acme"})", "name"), "");           // not inside another key
  EXPECT_EQ(ExtractJsonField(R"({"preview":"x","note":"view: 1"})", "view"), "");  // nor inside values
  EXPECT_EQ(ExtractJsonField(R"({"outer":{"view":"cpu"}})", "view"), "");          // nor nested
  EXPECT_EQ(ExtractJsonField(R"({"on":true,"off":false,"n":-2.5,"big":18446744073709551615})", "on"), "true");
  EXPECT_EQ(ExtractJsonField(R"({"on":true,"off":false,"n":-2.5})", "off"), "false");
  EXPECT_EQ(ExtractJsonField(R"({"n":-2.5})", "n"), "-2.5");
  // 2^64 - 1 comes back digit for digit, where a trip through a double would round it up by one.
  EXPECT_EQ(ExtractJsonField(R"({"big":18446744073709551615})", "big"), "18446744073709551615");
  EXPECT_EQ(ExtractJsonField(R"({"v":null,"o":{},"l":[1]})", "v"), "");
  EXPECT_EQ(ExtractJsonField(R"({"o":{}})", "o"), "");
  EXPECT_EQ(ExtractJsonField(R"({"a":"1"} trailing)", "a"), "");  // not one JSON document
  EXPECT_EQ(ExtractJsonField(R"(["a"])", "a"), "");
  EXPECT_EQ(ExtractJsonField("", "a"), "");
  EXPECT_EQ(ExtractJsonField(std::string(5000, '['), "a"), "");  // deep nesting is refused, not a crash
}

TEST(GetRequestBody, TakesTheTextAfterTheBlankLine) {
  // Only the first blank line ends the head; a later one belongs to the body.
  EXPECT_EQ(GetRequestBody("POST / HTTP/1.1\r\nA: b\r\n\r\nbody\r\n\r\nmore"), "body\r\n\r\nmore");
  EXPECT_EQ(GetRequestBody("POST / HTTP/1.1\nA: b\n\nbody"), "body");
  EXPECT_EQ(GetRequestBody("GET / HTTP/1.1\r\n"), "");
}

TEST(FormatIso8601Utc, WritesMillisecondsFromHundredNanosecondTicks) {
  EXPECT_EQ(FormatIso8601Utc(0), "1970-01-01T00:00:00.000Z");
  // 10,000 ticks make a millisecond: 12345678 ticks are 1234.5678 ms, and the fraction is cut off,
  // giving 1.234 s.
  EXPECT_EQ(FormatIso8601Utc(12345678), "1970-01-01T00:00:01.234Z");
  // One tick short of the next second: rounding would carry into 00:00:01, cutting keeps .999.
  EXPECT_EQ(FormatIso8601Utc(17'356'896'000'000'000 + 9'999'999), "2025-01-01T00:00:00.999Z");
  EXPECT_EQ(FormatIso8601Utc(9'517'824'000'000'000), "2000-02-29T00:00:00.000Z");
  // Before 1970 the cut goes down, not towards zero: one tick earlier is already the last
  // millisecond of 1969.
  EXPECT_EQ(FormatIso8601Utc(-1), "1969-12-31T23:59:59.999Z");
}

TEST(MatchesDecisionFilter, CombinesSubsystemTierAndSince) {
  const std::int64_t ticks = 1'700'000'000'000 * 10'000;  // 1.7e12 ms
  struct Case {
    // An empty string or a zero leaves that condition out, and an unknown tier such as "whatever"
    // filters nothing. The since bound is inclusive: a record at 1,700,000,000,000 ms passes that
    // very value and fails when the bound is one millisecond later.
    DecisionFilter filter;
    std::string_view record_kind, proposal_kind;
    bool expected;
  } cases[] = {
      {{}, "alarm", "cpu", true},
      {{"cpu", "", 0}, "alarm", "cpu", true},
      {{"CPU", "", 0}, "alarm", "cpu", false},  // case-sensitive
      {{"", "early", 0}, "early_warning", "cpu", true},
      {{"", "early", 0}, "alarm", "cpu", false},
      {{"", "alarm", 0}, "early_warning", "cpu", false},
      {{"", "whatever", 0}, "alarm", "cpu", true},
      {{"", "", 1'700'000'000'000}, "alarm", "cpu", true},
      {{"", "", 1'700'000'000'001}, "alarm", "cpu", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesDecisionFilter(c.filter, c.record_kind, c.proposal_kind, ticks), c.expected)
        << c.filter.subsystem << "/" << c.filter.tier << "/" << c.filter.since_ms;
  }
  // -10,000,000 ticks are -1000 ms, earlier than 5; compared as unsigned numbers the record would
  // look far newer and pass.
  EXPECT_FALSE(MatchesDecisionFilter({"", "", 5}, "alarm", "cpu", -10'000'000));
}

TEST(LoggableText, ReplacesControlBytesAndCaps) {
  // CR and LF each become one '?', so request text cannot start a new log line, and ESC is
  // replaced so it cannot steer a terminal.
  EXPECT_EQ(LoggableText("GET\r\nX-Injected: 1\x1b[31m"), "GET??X-Injected: 1?[31m");
  EXPECT_EQ(LoggableText(std::string(300, 'a'), 10), "aaaaaaaaaa...");
  EXPECT_EQ(LoggableText("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(ReasonPhrase, IsTheStandardPhrase) {
  EXPECT_EQ(ReasonPhrase(200), "OK");
  EXPECT_EQ(ReasonPhrase(403), "Forbidden");
  EXPECT_EQ(ReasonPhrase(413), "Content Too Large");
  EXPECT_EQ(ReasonPhrase(503), "Service Unavailable");
  EXPECT_EQ(ReasonPhrase(500), "Internal Server Error");
  EXPECT_EQ(ReasonPhrase(299), "Unknown");
}

TEST(GetMimeType, ChoosesByTheLastExtensionIgnoringCase) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/ui/index.html", "text/html"},
      {"/ui/a.HTM", "text/html"},
      {"/ui/a.css", "text/css"},
      {"/ui/a.js", "application/javascript"},
      {"/ui/a.json", "application/json"},
      {"/ui/LOGO.PNG", "image/png"},
      {"/ui/a.jpg", "image/jpeg"},
      {"/ui/a.jpeg", "image/jpeg"},
      {"/ui/a.webp", "image/webp"},
      {"/ui/a.svg", "image/svg+xml"},
      {"/ui/favicon.ico", "image/x-icon"},
      {"/ui/a.woff", "font/woff"},
      {"/ui/a.woff2", "font/woff2"},
      {"/ui/a.ttf", "font/ttf"},
      {"/ui/a.js.map", "application/octet-stream"},
      {"/ui/README", "application/octet-stream"},
  };
  // Only the part after the last dot counts, so a.js.map is not typed as a script; it gets the
  // same fallback as a name with no dot.
  for (const auto& c : cases) EXPECT_EQ(GetMimeType(c.path), c.type) << c.path;
}

TEST(ValidateIdentityValue, TrimsCollapsesAndBoundsInUtf16Units) {
  struct Case {
    std::string in;
    bool ok;
    // The normalised text when ok, otherwise the error message. One literal below is split after
    // \xA0 because a hex escape runs on through following hex digits, and the A of Acme is one.
    std::string out_or_error;
  } cases[] = {
      {"  a   b  ", true, "a b"},
      {"\t\xC2\xA0"
       "Acme\xE2\x80\x83\xE3\x80\x80Ltd\xE2\x80\xA8",
       true, "Acme Ltd"},  // NBSP, em space, ideographic
      {"O'Brien", true, "O'Brien"},
      {"   ", false, "Empty value"},
      {"", false, "Empty value"},
      // Nothing visible to read: taken for an unset name.
      {"\xE2\x80\x8B", false, "Name needs a letter or digit"},  // zero-width space is no White_Space
      {"\xE2\x80\x8B\xE2\x80\x8C\xEF\xBB\xBF", false, "Name needs a letter or digit"},
      {"--", false, "Name needs a letter or digit"},
      {" - . ", false, "Name needs a letter or digit"},
      {"\xE3\x85\xA4", false, "Name needs a letter or digit"},  // Hangul filler
      {"a\xCC\x81", true, "a\xCC\x81"},                         // a letter with its combining mark
      {"\xCE\x93\xCE\xB9\xCF\x8E\xCF\x81\xCE\xB3\xCE\xBF\xCF\x82", true,
       "\xCE\x93\xCE\xB9\xCF\x8E\xCF\x81\xCE\xB3\xCE\xBF\xCF\x82"},
      {"\xE5\xB1\xB1\xE7\x94\xB0", true, "\xE5\xB1\xB1\xE7\x94\xB0"},  // CJK
      {"7", true, "7"},
      // Control characters other than white space.
      {std::string("a\0b", 3), false, "Invalid characters"},
      {std::string(1, '\0'), false, "Invalid characters"},
      {"Acme\x1b[31m", false, "Invalid characters"},
      {"Acme\x07", false, "Invalid characters"},
      {"Acme\xC2\x9B", false, "Invalid characters"},  // C1 control
      {"Acme\x7F", false, "Invalid characters"},
      {std::string(200, 'x'), true, std::string(200, 'x')},
      {std::string(201, 'x'), false, "Value too long"},
      {"  " + std::string(200, 'x') + "  ", true, std::string(200, 'x')},
  };
  // The length is judged after trimming: 200 letters with two blanks on each side are 204 units
  // going in and still pass.
  for (const auto& c : cases) {
    std::u16string normalised;
    std::string error;
    // The validator works on UTF-16, so each row is converted going in and its result converted
    // back for the comparison.
    const bool ok = ValidateIdentityValue(platform::Utf8ToUtf16(c.in), normalised, error);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(ok ? platform::WideToUtf8(normalised) : error, c.out_or_error) << c.in;
  }
  // The limit counts UTF-16 units: 100 characters outside the BMP are 200 units.
  std::string emoji;
  // 99 characters of two units are 198, and "ok" fills up to exactly 200 while supplying the
  // letters a name needs; one more "a" makes 201 and fails.
  for (int i = 0; i < 99; ++i) emoji += "\xF0\x9F\x98\x80";
  emoji += "ok";
  std::u16string normalised;
  std::string error;
  EXPECT_TRUE(ValidateIdentityValue(platform::Utf8ToUtf16(emoji), normalised, error));
  EXPECT_FALSE(ValidateIdentityValue(platform::Utf8ToUtf16(emoji + "a"), normalised, error));
  EXPECT_EQ(error, "Value too long");
}

TEST(OriginPolicy, AcceptsOnlyLoopbackHostsAndTheServersOwnOrigins) {
  // Case is ignored, an IPv6 address stands in brackets, and the port is optional and not compared
  // with the server's own.
  for (const char* host : {"127.0.0.1", "127.0.0.1:8123", "localhost", "LOCALHOST:8123", "[::1]", "[::1]:8123"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "evil.example", "evil.example:8123", "127.0.0.1.evil.example", "localhost.", "127.0.0.2",
                           "[::2]:8123", "127.0.0.1:", "127.0.0.1:80a", "localhost:8123:1"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
  // Unlike the host check, this one needs the http scheme and the exact port passed in.
  for (const char* origin :
       {"http://127.0.0.1:8123", "http://localhost:8123", "http://[::1]:8123", "HTTP://LocalHost:8123"}) {
    EXPECT_TRUE(IsOwnOrigin(origin, 8123)) << origin;
  }
  // An http origin without a port means port 80, so it does not match 8123. "null" is what
  // browsers send for an opaque origin.
  for (const char* origin : {"http://127.0.0.1:8124", "https://127.0.0.1:8123", "http://127.0.0.1", "null",
                             "http://evil.example", "http://127.0.0.1:8123/", "http://localhost:8123.evil.example"}) {
    EXPECT_FALSE(IsOwnOrigin(origin, 8123)) << origin;
  }
}

}  // namespace
}  // namespace vantorix::service
