#include "Platform/programs/lhm-service/answer_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

#include "Core/shared-utils/json_writer.h"

namespace vantorix::lhm_service {
namespace {

constexpr std::array<const char*, 6> kMarkers = {"CPU:", "GPU:", "MEMORY:", "STORAGE:", "MOTHERBOARD:", "BATTERY:"};

// The client finds each marker by its first occurrence in the whole answer,
// so no marker may appear inside a body. Markers can only occur inside JSON
// strings (no key ends in one), where the colon may be written as \u003a.
void EscapeMarkers(std::string& body) {
  for (const char* marker : kMarkers) {
    const std::string m(marker);
    for (std::size_t at = body.find(m); at != std::string::npos; at = body.find(m, at)) {
      body.replace(at + m.size() - 1, 1, "\\u003a");
      at += m.size();
    }
  }
}

double Rounded(double value) {
  if (!std::isfinite(value)) return 0;
  const double thousandths = value * 1000.0;
  // Near the largest doubles the product overflows; such a value has no
  // fraction to round.
  return std::isfinite(thousandths) ? std::round(thousandths) / 1000.0 : value;
}

// The value as JsonCpp writes a double: "%.15g", with ".0" on a number that
// has neither a point nor an exponent ("40.0", "1000000.0", "11.444", "1e+20").
void AppendValue(std::string& out, double value) {
  char text[32];
  const auto end = std::to_chars(std::begin(text), std::end(text), Rounded(value), std::chars_format::general, 15).ptr;
  const std::string_view written(text, static_cast<std::size_t>(end - text));
  out += written;
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Members in name order. Text is made valid UTF-8 and escaped, so the body is
// always valid JSON, whatever bytes a driver reports.
std::string Body(const std::vector<Sensor>& sensors) {
  std::string body = "{\"Sensors\":[";
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const Sensor& s = sensors[i];
    if (i > 0) body += ',';
    body += "{\"Hardware\":";
    Vantorix::AppendJsonString(body, s.hardware);
    body += ",\"Identifier\":";
    Vantorix::AppendJsonString(body, s.identifier);
    body += ",\"Name\":";
    Vantorix::AppendJsonString(body, s.name);
    body += ",\"Type\":";
    Vantorix::AppendJsonString(body, s.type);
    body += ",\"Value\":";
    AppendValue(body, s.value);
    body += '}';
  }
  body += "]}";
  EscapeMarkers(body);
  return body;
}

}  // namespace

std::string WriteAnswer(const SensorSections& sections) {
  const std::array<const std::vector<Sensor>*, 6> lists = {&sections.cpu,     &sections.gpu,         &sections.memory,
                                                           &sections.storage, &sections.motherboard, &sections.battery};
  std::string answer;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    answer += kMarkers[i];
    answer += Body(*lists[i]);
    answer += '\n';
  }
  return answer;
}

}  // namespace vantorix::lhm_service
