// The sensor program's answer writes each value as JsonCpp writes a double,
// the form its answers have always had.

#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Platform/programs/lhm-service/answer_writer.h"

namespace vantorix::lhm_service {
namespace {

std::string ValueText(double value) {
  SensorSections sections;
  sections.cpu.push_back(Sensor{"Load", "CPU Total", "CPU", "/cpu/0/load/0", value});
  const std::string answer = WriteAnswer(sections);
  const std::size_t start = answer.find("\"Value\":") + 8;
  return answer.substr(start, answer.find('}', start) - start);
}

TEST(SensorAnswerWriter, ValuesAreWrittenAsJsonCppWritesThem) {
  Json::StreamWriterBuilder builder;
  builder["precision"] = 15;
  for (const double value :
       {40.0, 100000.0, 1000000.0, 0.1, 12.1, 11.444, -15.125, 0.001, 1e20, 123456789012.5, -0.0}) {
    EXPECT_EQ(ValueText(value), Json::writeString(builder, Json::Value(value))) << value;
  }
  EXPECT_EQ(ValueText(1.23456), "1.235");                                           // rounded to thousandths
  EXPECT_EQ(ValueText(1.7e308), Json::writeString(builder, Json::Value(1.7e308)));  // too large to round
}

}  // namespace
}  // namespace vantorix::lhm_service
