// The request head: where it ends, and what the parser accepts and refuses.

#include "Bridge/browser/http-server/http_request.h"

#include <gtest/gtest.h>

namespace vantorix::service {
namespace {

// Checks the two steps that turn raw bytes into a request. FindHeadEnd reports where the head
// stops, or nothing while it is incomplete, and ParseRequestHead fills an HttpRequest from a head
// and returns an error code with the body framing. The offset counts the blank line itself: 14 + 2
// bytes of request line, 7 + 2 of Host and 2 for the blank line make 27, where "body" begins. A
// lone \r at the end is not yet a blank line.
TEST(FindHeadEnd, FindsTheBlankLineWithEitherLineEnd) {
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n\r\nbody"), 27u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\nHost: x\n\nbody"), 24u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nHost: x\n\r\n"), 26u);
  EXPECT_FALSE(FindHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_FALSE(FindHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n\r"));
  EXPECT_FALSE(FindHeadEnd(""));
}

// The target is split at its first literal '?' before the path is decoded. So %2F becomes a slash,
// while %253F becomes the text %3F and does not start a second query.
TEST(ParseRequestHead, SplitsTheTargetAndDecodesThePathOnce) {
  HttpRequest request;
  const ParsedHead head = ParseRequestHead(
      "GET /api%2Ftelemetry%253F?x=%41&t=1 HTTP/1.1\r\nHost:  127.0.0.1:8123 \r\n"
      "content-length: 0\r\nX-Empty:\r\n\r\n",
      1024, request);
  ASSERT_EQ(head.error, HeadError::kNone);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api%2Ftelemetry%253F?x=%41&t=1");
  EXPECT_EQ(request.path, "/api/telemetry%3F");  // one decoding only
  EXPECT_TRUE(request.has_query);
  EXPECT_EQ(request.query, "x=%41&t=1");  // the query is not decoded here
  EXPECT_EQ(request.PathWithQuery(), "/api/telemetry%3F?x=%41&t=1");
  // Header names match in any case, and the blanks around a value are trimmed.
  EXPECT_EQ(request.Header("HOST"), "127.0.0.1:8123");
  // Header returns "" for an empty value, so HasHeader is what shows that the header was sent.
  EXPECT_TRUE(request.HasHeader("x-empty"));
  EXPECT_EQ(request.Header("X-Empty"), "");
  EXPECT_FALSE(request.HasHeader("Origin"));
}

// The version is judged before the method: "get / HTTP/9.9" reports kVersion although "get" is
// unknown too. A version of the wrong shape, such as HTTP/1 or HTTP/1.10, is malformed, while a
// well-formed one outside 1.x is kVersion.
TEST(ParseRequestHead, TheRequestLineNeedsAKnownMethodATargetAndVersionOne) {
  const struct {
    const char* line;
    HeadError error;
  } kCases[] = {
      {"GET / HTTP/1.1", HeadError::kNone},
      {"GET / HTTP/1.0", HeadError::kNone},
      {"PATCH / HTTP/1.1", HeadError::kNone},
      {"OPTIONS * HTTP/1.1", HeadError::kNone},
      {"GET /", HeadError::kMalformed},  // the HTTP/0.9 form: no version
      {"GET /health", HeadError::kMalformed},
      {"get / HTTP/1.1", HeadError::kUnknownMethod},  // methods are case-sensitive
      {"options / HTTP/1.1", HeadError::kUnknownMethod},
      {"Post / HTTP/1.1", HeadError::kUnknownMethod},
      {"BREW / HTTP/1.1", HeadError::kUnknownMethod},
      {"get / HTTP/9.9", HeadError::kVersion},
      {"GET", HeadError::kMalformed},
      {"GET ", HeadError::kMalformed},
      {"GET / HTTP/1", HeadError::kMalformed},
      {"GET / http/1.1", HeadError::kMalformed},
      {"GET / HTTP/1.10", HeadError::kMalformed},
      {"GET / HTTP/9.9", HeadError::kVersion},
      {"GET / HTTP/2.0", HeadError::kVersion},
      {"GET / HTTP/0.9", HeadError::kVersion},
  };
  for (const auto& c : kCases) {
    HttpRequest request;
    // The added blank line completes a head without any headers, so an HTTP/1.1 request without
    // Host passes the parser.
    EXPECT_EQ(ParseRequestHead(std::string(c.line) + "\r\n\r\n", 1024, request).error, c.error) << c.line;
  }
  HttpRequest request;
  ASSERT_EQ(ParseRequestHead("GET / HTTP/1.0\r\n\r\n", 1024, request).error, HeadError::kNone);
  EXPECT_EQ(request.version, "HTTP/1.0");
}

// A repeated Content-Length is accepted if the values agree and refused if they differ. A number
// too big for 64 bits counts as too large, not as badly written.
TEST(ParseRequestHead, ReadsTheBodyFraming) {
  struct Case {
    std::string head;
    HeadError error;
    std::size_t length;
    bool expects_continue;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", HeadError::kNone, 12, false},
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\ncontent-length: 12\r\n\r\n", HeadError::kNone, 12, false},
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\n", HeadError::kBadContentLength, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadError::kBadContentLength, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", HeadError::kBadContentLength, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", HeadError::kBadContentLength, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", HeadError::kBodyTooLarge, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", HeadError::kBodyTooLarge, 0, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadError::kTransferEncoding, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n", HeadError::kNone, 3, true},
      {"GET / HTTP/1.1\r\n\r\n", HeadError::kNone, 0, false},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    // 1024 is the largest body length accepted, so a declared 1025 is refused from the head alone.
    const ParsedHead head = ParseRequestHead(c.head, 1024, request);
    EXPECT_EQ(head.error, c.error) << c.head;
    // Length and expectation are compared only for accepted heads; the values in the refused rows
    // are fillers.
    if (c.error == HeadError::kNone) {
      EXPECT_EQ(head.content_length, c.length) << c.head;
      EXPECT_EQ(head.expects_continue, c.expects_continue) << c.head;
    }
  }
}

TEST(ParseRequestHead, RefusesMalformedHeads) {
  // The heads with a NUL byte pass an explicit length, 21 and 24, because a string built from a
  // plain literal would stop at the NUL and lose the rest.
  const std::string heads[] = {
      "\r\n",
      "GET / HTTP/1.1 extra\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21),
      "GET /\x01 HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n",
      std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24),
  };
  for (std::size_t i = 0; i < std::size(heads); ++i) {
    HttpRequest request;
    // Prints the index rather than the head, since several heads contain control bytes.
    EXPECT_EQ(ParseRequestHead(heads[i], 1024, request).error, HeadError::kMalformed) << i;
  }
}

}  // namespace
}  // namespace vantorix::service
