#include "Platform/programs/lhm-service/answer_writer.h"

#include <array>
#include <cmath>
#include <memory>
#include <sstream>

#include <json/json.h>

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
  return std::round(value * 1000.0) / 1000.0;
}

std::string Body(const std::vector<Sensor>& sensors) {
  Json::Value root(Json::objectValue);
  Json::Value& list = root["Sensors"] = Json::Value(Json::arrayValue);
  for (const Sensor& s : sensors) {
    Json::Value item(Json::objectValue);
    item["Type"] = s.type;
    item["Name"] = s.name;
    item["Value"] = Rounded(s.value);
    item["Hardware"] = s.hardware;
    item["Identifier"] = s.identifier;
    list.append(std::move(item));
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["precision"] = 15;
  // Non-ASCII is written as \u escapes; invalid UTF-8 from a driver becomes
  // U+FFFD on the way, so the body is always valid JSON text.
  builder["emitUTF8"] = false;
  std::string body = Json::writeString(builder, root);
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
