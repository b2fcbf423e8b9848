/*
 * Checks how the sensor program's text answer is cut into six sections and how the JSON body of a
 * section becomes sensor records. ParseBatchAnswer takes the whole answer and finds the sections
 * by their markers, while ParseSensorDataJson reads one body into a list the caller owns. Damaged
 * or incomplete input is expected to cost records or sections but not to throw, and the kept fuzz
 * inputs are run through both functions.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"
#include "support/fuzz_regressions.h"

namespace vantorix::hardware {
namespace {

// Gives a section body with exactly one record, so a section's count shows whether its body was
// read. The name is pasted in unescaped and must not contain a quote or a backslash.
std::string Body(const std::string& name) {
  return R"({"Sensors":[{"Type":"Temperature","Name":")" + name +
         R"(","Value":41.5,"Hardware":"HW","Identifier":"/x/0"}]})";
}

struct Counts {
  size_t cpu, gpu, memory, storage, motherboard, battery;
};

Counts CountsOf(const AllSensorData& d) {
  // The values are matched to the fields of Counts by position, so both must keep the same order.
  return {d.cpu_sensors.size(),     d.gpu_sensors.size(),         d.memory_sensors.size(),
          d.storage_sensors.size(), d.motherboard_sensors.size(), d.battery_sensors.size()};
}

TEST(LhmAnswerParser, CutsSectionsByMarkers) {
  const std::string all = "CPU:" + Body("a") + "\nGPU:" + Body("b") + "\nMEMORY:" + Body("c") +
                          "\nSTORAGE:" + Body("d") + "\nMOTHERBOARD:" + Body("e") + "\nBATTERY:" + Body("f") + "\r\n";
  // The missing-marker rows show that a section ends at the marker expected next. Without "GPU:"
  // the CPU list has no end and is empty although its body is present, while MEMORY and later
  // sections are still found. BATTERY is last, so without its marker the motherboard section runs
  // to the end of the text. In the NUL row the character is appended as a char, because a string
  // literal would be cut off there.
  struct Case {
    const char* what;
    std::string answer;
    Counts expected;
  } cases[] = {
      {"complete answer", all, {1, 1, 1, 1, 1, 1}},
      {"all sections starting up",
       "CPU:INITIALIZING\nGPU:INITIALIZING\nMEMORY:INITIALIZING\nSTORAGE:INITIALIZING\nMOTHERBOARD:INITIALIZING\n"
       "BATTERY:INITIALIZING\r\n",
       {0, 0, 0, 0, 0, 0}},
      {"no GPU marker empties the CPU list",
       "CPU:" + Body("a") + "\nMEMORY:" + Body("c") + "\nSTORAGE:" + Body("d") + "\nMOTHERBOARD:" + Body("e") +
           "\nBATTERY:" + Body("f") + "\n",
       {0, 0, 1, 1, 1, 1}},
      {"no MOTHERBOARD marker empties storage",
       "CPU:" + Body("a") + "\nGPU:" + Body("b") + "\nMEMORY:" + Body("c") + "\nSTORAGE:" + Body("d") +
           "\nBATTERY:" + Body("f") + "\n",
       {1, 1, 1, 0, 0, 1}},
      {"no BATTERY marker keeps the motherboard list",
       "CPU:" + Body("a") + "\nGPU:" + Body("b") + "\nMEMORY:" + Body("c") + "\nSTORAGE:" + Body("d") +
           "\nMOTHERBOARD:" + Body("e") + "\r\n\r\n",
       {1, 1, 1, 1, 1, 0}},
      {"text after a NUL is ignored",
       std::string("CPU:") + Body("a") + "\nGPU:" + '\0' + "MEMORY:" + Body("b"),
       {1, 0, 0, 0, 0, 0}},
      {"empty sections", "CPU:\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\nBATTERY:\n", {0, 0, 0, 0, 0, 0}},
      {"nothing", "", {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure, since the count checks below don't name it
    // themselves.
    SCOPED_TRACE(c.what);
    const Counts got = CountsOf(ParseBatchAnswer(c.answer));
    EXPECT_EQ(got.cpu, c.expected.cpu);
    EXPECT_EQ(got.gpu, c.expected.gpu);
    EXPECT_EQ(got.memory, c.expected.memory);
    EXPECT_EQ(got.storage, c.expected.storage);
    EXPECT_EQ(got.motherboard, c.expected.motherboard);
    EXPECT_EQ(got.battery, c.expected.battery);
  }
}

TEST(LhmAnswerParser, KeepsTextsAndValuesExactly) {
  // The empty sections are needed: without a "GPU:" marker the CPU list would come back empty.
  const AllSensorData d = ParseBatchAnswer(
      "CPU:" +
      std::string(
          R"({"Sensors":[{"Type":"Clock","Name":" CPU Core #1 ","Value":4700.5,"Hardware":"Intel","Identifier":"/cpu/0/clock/0"}]})") +
      "\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\nBATTERY:\n");
  ASSERT_EQ(d.cpu_sensors.size(), 1u);
  const LHMSensorData& s = d.cpu_sensors[0];
  EXPECT_EQ(s.Type, "Clock");
  // The spaces around the name must survive; the parser may not trim texts.
  EXPECT_EQ(s.Name, " CPU Core #1 ");
  EXPECT_EQ(s.Hardware, "Intel");
  EXPECT_EQ(s.Identifier, "/cpu/0/clock/0");
  EXPECT_DOUBLE_EQ(s.Value, 4700.5);
  // The record has no Min or Max, and absent numbers read as zero.
  EXPECT_EQ(s.Min, 0.0);
  EXPECT_EQ(s.Max, 0.0);
}

// One malformed record costs only itself, not the records after it.
TEST(LhmAnswerParser, SkipsOnlyTheMalformedRecord) {
  std::vector<LHMSensorData> out;
  ParseSensorDataJson(R"({"Sensors":[{"Type":"Load","Name":"a","Value":1},{"Type":"Load","Name":"b","Value":"high"},)"
                      R"({"Type":{"x":1},"Name":"c","Value":3},7,{"Type":"Load","Name":"d"}]})",
                      out);
  // Two of the five entries remain. A text as Value, an object as Type and a bare 7 are each
  // dropped, but "d" merely lacks a Value and is kept with 0. A missing field is accepted where
  // one of the wrong kind is not.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "a");
  EXPECT_EQ(out[1].Name, "d");
  EXPECT_EQ(out[1].Value, 0.0);
}

TEST(LhmAnswerParser, IgnoresBodiesWithoutSensors) {
  for (const char* body : {"", " \t\r\n", "{bad", "INITIALIZING\r", R"({"Other":[]})", R"({"Sensors":{}})", "[1,2]"}) {
    // A fresh list for each body, so records from one can't be counted against the next.
    std::vector<LHMSensorData> out;
    ParseSensorDataJson(body, out);
    EXPECT_TRUE(out.empty()) << body;
  }
}

// The fuzz target's kept inputs: each is read as no sensors, without a throw.
TEST(LhmAnswerParser, KeptFuzzInputsGiveNoSensors) {
  const char* const cases[] = {
      "crash-nesting-past-the-stack-limit",  // JsonCpp threw past its nesting limit
  };
  std::vector<std::string> named;
  for (const char* file : cases) {
    named.push_back(file);
    const std::string input = testing::ReadFuzzRegression("sensor_answer", file);
    std::vector<LHMSensorData> out;
    EXPECT_NO_THROW(ParseSensorDataJson(input, out)) << file;
    EXPECT_TRUE(out.empty()) << file;
    AllSensorData all;
    // The same input also goes in as a whole answer, so the search for markers has to cope with it
    // as well as the JSON reading.
    EXPECT_NO_THROW(all = ParseBatchAnswer(input)) << file;
    EXPECT_TRUE(all.cpu_sensors.empty() && all.gpu_sensors.empty()) << file;
  }
  // Compares the names handled above with the names the fixture folder reports. An input added to
  // the folder without a row in the table fails here, and the order counts too because the lists
  // are compared element by element.
  EXPECT_EQ(testing::FuzzRegressionNames("sensor_answer"), named) << "every kept input has a case";
}

}  // namespace
}  // namespace vantorix::hardware
