/*
 * Finds the limit in a request target and converts it to an int. ParseLimitParameter cuts the
 * query into pairs and hands the first match to ToInt, whose exceptions pass through to the
 * caller. Nothing is clamped: zero and negative numbers come back as given.
 */
#include "Bridge/browser/http-server/route_limit.h"

#include <cctype>
#include <climits>
#include <stdexcept>
#include <string>

namespace vantorix::service {
namespace {

constexpr int kDefaultLimit = 10;

int ToInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits_from = i;
  long long value = 0;
  bool overflow = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
    if (!overflow) {
      value = value * 10 + (text[i] - '0');
      // The bound is one past INT_MAX so that -2147483648 still converts. Once overflow is set,
      // value stops growing, so a long run of digits cannot overflow it.
      if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
  }
  if (i == digits_from) throw std::invalid_argument("invalid stoi argument");
  if (negative) value = -value;
  if (overflow || value > INT_MAX || value < INT_MIN) throw std::out_of_range("stoi argument out of range");
  return static_cast<int>(value);
}

}  // namespace

int ParseLimitParameter(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return kDefaultLimit;
  std::string_view query = target.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // A bare "limit" or "limit=" throws here; it does not give the default.
    if (pair.substr(0, eq) == "limit") return ToInt(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) return kDefaultLimit;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace vantorix::service
