#include "Bridge/browser/http-server/http_request.h"

#include "Bridge/browser/http-server/http_text.h"
#include "Platform/ascii_text.h"

namespace vantorix::service {
namespace {

using platform::EqualsIgnoringCase;

// A byte that may appear in a header name or method (RFC 9110 tchar).
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Control bytes other than the tab have no place in a request head.
bool HasControlByte(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
  }
  return false;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits the request line at runs of blanks.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// The methods HTTP defines (RFC 9110 section 9, and PATCH); any other word,
// the same in lower case among them, is not implemented here.
bool IsKnownMethod(std::string_view method) {
  constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                           "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (const std::string_view known : kMethods) {
    if (method == known) return true;
  }
  return false;
}

bool ParseLength(std::string_view text, std::size_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::size_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::size_t>(c - '0');
  }
  *value = number;
  return true;
}

}  // namespace

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return {};
}

std::size_t HttpRequest::HeaderCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& header : headers) {
    if (EqualsIgnoringCase(header.first, name)) ++count;
  }
  return count;
}

std::string HttpRequest::PathWithQuery() const { return has_query ? path + "?" + query : path; }

std::optional<std::size_t> FindHeadEnd(std::string_view data) {
  for (std::size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return std::nullopt;
}

ParsedHead ParseRequestHead(std::string_view head, std::size_t max_body_bytes, HttpRequest& request) {
  ParsedHead parsed;
  auto fail = [&parsed](HeadError error) {
    parsed.error = error;
    return parsed;
  };
  // One line at a time; the blank line that closes the head ends the walk.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  if (lines.empty() || HasControlByte(lines.front())) return fail(HeadError::kMalformed);

  const auto tokens = Tokens(lines.front());
  // Method, target and version: a line without its version (the HTTP/0.9
  // form) is not a request of any version spoken here.
  if (tokens.size() != 3 || !IsToken(tokens[0])) return fail(HeadError::kMalformed);
  // "HTTP/" digit "." digit; a major version other than 1 is not spoken here.
  const std::string_view version = tokens[2];
  const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
                           version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
  if (!well_formed) return fail(HeadError::kMalformed);
  if (version[5] != '1') return fail(HeadError::kVersion);
  if (!IsKnownMethod(tokens[0])) return fail(HeadError::kUnknownMethod);
  request.method = std::string(tokens[0]);
  request.target = std::string(tokens[1]);
  request.version = std::string(version);
  const std::size_t question = request.target.find('?');
  request.has_query = question != std::string::npos;
  request.path = UrlDecode(std::string_view(request.target).substr(0, question));
  request.query = request.has_query ? request.target.substr(question + 1) : std::string();

  bool have_length = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) || HasControlByte(line)) {
      return fail(HeadError::kMalformed);
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    request.headers.emplace_back(std::string(name), std::string(value));
    if (EqualsIgnoringCase(name, "Content-Length")) {
      std::size_t length = 0;
      if (!ParseLength(value, &length)) {
        // A figure too long for a size is far above any limit.
        const bool digits_only = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
        return fail(digits_only ? HeadError::kBodyTooLarge : HeadError::kBadContentLength);
      }
      if (have_length && length != parsed.content_length) return fail(HeadError::kBadContentLength);
      parsed.content_length = length;
      have_length = true;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      return fail(HeadError::kTransferEncoding);
    } else if (EqualsIgnoringCase(name, "Expect") && EqualsIgnoringCase(value, "100-continue")) {
      parsed.expects_continue = true;
    }
  }
  if (parsed.content_length > max_body_bytes) return fail(HeadError::kBodyTooLarge);
  return parsed;
}

}  // namespace vantorix::service
