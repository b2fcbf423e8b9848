// The settings routes over the configuration manager and a real
// vantorix.conf, through curl.

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "Bridge/browser/http-server/settings_schema.h"
#include "Core/shared-utils/config_manager.h"
#include "http-server/http_server_fixture.h"
#include "support/parse_json.h"
#include "support/temp_folder.h"

namespace vantorix::testing {
namespace {

// Runs the server against a configuration file the tests can read directly, so a setting can be
// checked in the answer, in the file and in the manager's memory. The manager is one object for
// the whole process, hence the shared folder and the fresh start in SetUp.
class SettingsRoutesTest : public HttpServerTest {
 protected:
  // The process's configuration manager takes its folder once, so every test
  // of the suite run in one process shares one folder; each starts from its
  // own file, read again.
  static void SetUpTestSuite() { suite_folder_ = std::make_unique<TempFolder>(); }
  static void TearDownTestSuite() { suite_folder_.reset(); }

  void SetUp() override {
    HttpServerTest::SetUp();
    config_folder_ = suite_folder_->path();
    // Opening the stream truncates the file, so keys saved by an earlier test, such as
    // DEV_SANDBOX, are gone. The temporary stream closes at the end of the statement, which puts
    // the text on disk before the manager reads it. DATE_FORMAT is stored as a"b\c, a text that
    // needs escaping in JSON.
    std::ofstream(config_folder_ / "vantorix.conf") << "LANGUAGE=en\nDATE_FORMAT=a\"b\\c\n";
    Vantorix::ConfigManager& config = Vantorix::ConfigManager::GetInstance();
    config.Initialize(config_folder_);
    ASSERT_TRUE(config.Reload());
    StartServer();
  }
  std::string File() const { return ReadFile(config_folder_ / "vantorix.conf"); }
  // Get passes its extra arguments to curl, and -X turns the request into a POST. With
  // --data-binary the body is sent unchanged, line breaks included, but curl would take a body
  // starting with @ as a file name.
  HttpAnswer Post(const std::string& body) {
    return Get("/api/config", {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
  }

  static inline std::unique_ptr<TempFolder> suite_folder_;
  std::filesystem::path config_folder_;
};

TEST_F(SettingsRoutesTest, TheDocumentHoldsTheSchemaAndTheStoredTexts) {
  const HttpAnswer answer = Get("/api/config");
  ASSERT_EQ(answer.status, 200);
  const Json::Value document = ParseJson(answer.body);
  EXPECT_EQ(document.getMemberNames().size(), 4u);
  ASSERT_EQ(document["sections"].size(), 4u);
  EXPECT_EQ(document["sections"][3]["id"].asString(), "appearance");
  EXPECT_EQ(document["sections"][0]["descriptionKey"].asString(), "settings.applicationConfiguration");
  ASSERT_EQ(document["options"].size(), 11u);
  // Options are looked up by position, so these checks also fix the order of the schema: a new
  // option placed before the last one shifts the indexes.
  const Json::Value& date = document["options"][2];
  EXPECT_EQ(date["key"].asString(), "DATE_FORMAT");
  EXPECT_EQ(date["labelKey"].asString(), "config.dateFormat.label");
  EXPECT_EQ(date["options"][2].asString(), "ymd");
  const Json::Value& poll = document["options"][10];
  EXPECT_EQ(poll["key"].asString(), "HARDWARE_POLL_MS");
  EXPECT_EQ(poll["type"].asString(), "int");
  EXPECT_EQ(poll["defaultValue"].asString(), "1000");
  EXPECT_FALSE(poll.isMember("options"));
  EXPECT_EQ(document["options"][3]["type"].asString(), "boolean");
  EXPECT_EQ(document["values"]["LANGUAGE"].asString(), "en");
  // A stored text with a quote and a backslash still parses, byte for byte.
  EXPECT_EQ(document["values"]["DATE_FORMAT"].asString(), "a\"b\\c");
  // The seeded file names two keys, yet values has an entry for each of the 11 options.
  EXPECT_EQ(document["values"].size(), 11u);
  // The type is checked as well as the size, because a JSON null also reports size 0.
  EXPECT_TRUE(document["updatedKeys"].isArray());
  EXPECT_EQ(document["updatedKeys"].size(), 0u);
}

TEST_F(SettingsRoutesTest, AcceptedSettingsReachTheFileAndTheAnswer) {
  const HttpAnswer answer = Post(R"({"LANGUAGE":"el","CPU_TEMP_THRESHOLD":90})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json::Value document = ParseJson(answer.body);
  EXPECT_EQ(document["values"]["LANGUAGE"].asString(), "el");
  EXPECT_EQ(document["values"]["CPU_TEMP_THRESHOLD"].asString(), "90");
  // The line breaks on both sides make this a match of a whole line: 90 would not be found in 900,
  // nor LANGUAGE in a longer key ending the same way. A match also needs some line ahead of the
  // key, so the saved file cannot begin with it.
  EXPECT_NE(File().find("\nLANGUAGE=el\n"), std::string::npos) << File();
  EXPECT_NE(File().find("\nCPU_TEMP_THRESHOLD=90\n"), std::string::npos) << File();
  // The test does not call Reload here: the accepted post itself has to update the manager's copy
  // in memory.
  EXPECT_EQ(Vantorix::ConfigManager::GetInstance().GetConfig()->CPU_TEMP_THRESHOLD, 90);

  // Keys in any case, white space around the colon, texts and JSON literals.
  ASSERT_EQ(Post(R"({"language":"en", "SHOW_TOOLTIPS" : false , "DATE_FORMAT":"YMD","HARDWARE_POLL_MS":"250"})").status,
            200);
  for (const char* line :
       {"\nLANGUAGE=en\n", "\nSHOW_TOOLTIPS=false\n", "\nDATE_FORMAT=ymd\n", "\nHARDWARE_POLL_MS=250\n"}) {
    EXPECT_NE(File().find(line), std::string::npos) << line << File();
  }

  // Every spelling the type allows is kept in the one form the schema lists.
  const struct {
    const char* body;
    const char* line;
  } kCanonical[] = {
      {R"({"LANGUAGE":"EL"})", "\nLANGUAGE=el\n"},
      {R"({"TEMP_UNIT":"F"})", "\nTEMP_UNIT=f\n"},
      {R"({"ENABLE_ALERTS":"yes"})", "\nENABLE_ALERTS=true\n"},
      {R"({"ENABLE_ALERTS":"OFF"})", "\nENABLE_ALERTS=false\n"},
      {R"({"SHOW_TRAY_ICON":1})", "\nSHOW_TRAY_ICON=true\n"},
      {R"({"HARDWARE_POLL_MS":"+300"})", "\nHARDWARE_POLL_MS=300\n"},
      {R"({"CPU_TEMP_THRESHOLD":"0090"})", "\nCPU_TEMP_THRESHOLD=90\n"},
  };
  // The cases build on one file in order, so ENABLE_ALERTS goes to true with "yes" and then to
  // false with "OFF". Numbers lose their sign and leading zeros: "+300" is stored as 300 and
  // "0090" as 90.
  for (const auto& c : kCanonical) {
    const HttpAnswer canonical = Post(c.body);
    EXPECT_EQ(canonical.status, 200) << c.body << canonical.body;
    EXPECT_NE(File().find(c.line), std::string::npos) << c.body << File();
  }
  const std::string before = File();
  // An object without settings is valid and changes nothing, unlike a request with no body at all,
  // which is refused with 400.
  EXPECT_EQ(Post("{}").status, 200);
  EXPECT_EQ(File(), before);
}

TEST_F(SettingsRoutesTest, ARefusedSettingNamesItsKeyAndLeavesTheFileAlone) {
  // Puts LANGUAGE at en through the route first, so that an el slipping through from one of the
  // refused bodies would show in the file.
  ASSERT_EQ(Post(R"({"LANGUAGE":"en"})").status, 200);
  const std::string before = File();
  // The bodies are raw strings, so \n and \r reach the server as JSON escapes and become control
  // characters only when parsed. Stored as it is, "el\nHTTP_PORT=1" would add a second line to the
  // file and so set another key.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"HTTP_PORT":"9000"})", "Unknown setting: HTTP_PORT"},
      {R"({"LANGUAGE":"el","NOPE":1})", "Unknown setting: NOPE"},
      {R"({"LANGUAGE":{"v":"el"}})", "Invalid value for LANGUAGE"},
      {R"({"LANGUAGE":["el"]})", "Invalid value for LANGUAGE"},
      {R"({"LANGUAGE":null})", "Invalid value for LANGUAGE"},
      {R"({"LANGUAGE":"fr"})", "Invalid value for LANGUAGE"},
      {R"({"LANGUAGE":"el\nHTTP_PORT=1"})", "Invalid value for LANGUAGE"},
      {R"({"TEMP_UNIT":"c\r"})", "Invalid value for TEMP_UNIT"},
      {R"({"DATE_FORMAT":"dmy\u0001"})", "Invalid value for DATE_FORMAT"},
      {R"({"CPU_TEMP_THRESHOLD":500})", "Invalid value for CPU_TEMP_THRESHOLD"},
      {R"({"CPU_TEMP_THRESHOLD":90.5})", "Invalid value for CPU_TEMP_THRESHOLD"},
      {R"({"CPU_TEMP_THRESHOLD":"90x"})", "Invalid value for CPU_TEMP_THRESHOLD"},
      {R"({"HARDWARE_POLL_MS":100})", "Invalid value for HARDWARE_POLL_MS"},
      {R"({"ENABLE_ALERTS":"maybe"})", "Invalid value for ENABLE_ALERTS"},
      {R"({"SHOW_TRAY_ICON":""})", "Invalid value for SHOW_TRAY_ICON"},
      {R"(["LANGUAGE","el"])", "Settings must be one flat JSON object"},
      {R"({"LANGUAGE":"el"} trailing)", "Settings must be one flat JSON object"},
      {R"(LANGUAGE=el)", "Settings must be one flat JSON object"},
      // Deeper than the JSON library's stack: malformed, not a failure.
      {std::string(10000, '[') + std::string(10000, ']'), "Settings must be one flat JSON object"},
      {"{\"LANGUAGE\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
       "Settings must be one flat JSON object"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = Post(c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(ParseJson(answer.body)["error"].asString(), c.error) << c.body;
  }
  // One comparison covers all the cases. The body that pairs a valid LANGUAGE with the unknown
  // NOPE must leave LANGUAGE at en too: a post is taken whole or not at all.
  EXPECT_EQ(File(), before);
  // Without --data-binary curl sends no body, which gets its own message rather than the one for
  // malformed JSON.
  const HttpAnswer empty = Get("/api/config", {"-X", "POST"});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"Empty body"})");
  EXPECT_EQ(File(), before);
}

TEST_F(SettingsRoutesTest, EngineeringModeAllowsFurtherKeysOfTheFilesAlphabet) {
  // Outside engineering mode the same key is refused.
  EXPECT_EQ(Post(R"({"LOG_LEVEL_HTTP_SERVER":"INFO"})").status, 400);
  Vantorix::ConfigManager& config = Vantorix::ConfigManager::GetInstance();
  // The mode is switched on through the manager, not the route. The server has been running since
  // SetUp, so it must pick up the reloaded value without a restart.
  ASSERT_TRUE(config.WriteCanonicalConfig({{"DEV_SANDBOX", "true"}}));
  ASSERT_TRUE(config.Reload());
  const HttpAnswer accepted = Post(R"({"LOG_LEVEL_HTTP_SERVER":"INFO"})");
  const HttpAnswer bad_name = Post(R"({"BAD-KEY":"1"})");
  // The mode widens the names that are accepted, but values are still checked: 1 is refused for
  // PROCESS_POLL_MS.
  const HttpAnswer bad_value = Post(R"({"PROCESS_POLL_MS":"1"})");
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_NE(File().find("\nLOG_LEVEL_HTTP_SERVER=INFO\n"), std::string::npos) << File();
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_EQ(ParseJson(bad_name.body)["error"].asString(), "Invalid setting name: BAD-KEY");
  EXPECT_EQ(bad_value.status, 400);
  EXPECT_EQ(ParseJson(bad_value.body)["error"].asString(), "Invalid value for PROCESS_POLL_MS");
}

TEST_F(SettingsRoutesTest, OverlappingPostsOfDifferentKeysAllLand) {
  constexpr int kRounds = 4;
  std::vector<std::thread> posters;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock: round 2 fills 4 and 5.
  std::vector<int> statuses(2 * kRounds);
  for (int i = 0; i < kRounds; ++i) {
    // The round is captured by value, since the loop changes i while the threads are running.
    posters.emplace_back(
        [&, i] { statuses[2 * i] = Post(R"({"CPU_TEMP_THRESHOLD":)" + std::to_string(60 + i) + "}").status; });
    posters.emplace_back(
        [&, i] { statuses[2 * i + 1] = Post(R"({"GPU_TEMP_THRESHOLD":)" + std::to_string(70 + i) + "}").status; });
  }
  for (auto& t : posters) t.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  // Whatever the order, the last write of each key is one of its posts and
  // neither key fell back to its default.
  const Json::Value values = ParseJson(Get("/api/config").body)["values"];
  // With 4 rounds the CPU value must be 60 to 63 and the GPU value 70 to 73. The ranges do not
  // overlap, so a value landing under the wrong key would fail as well.
  const int cpu = std::stoi(values["CPU_TEMP_THRESHOLD"].asString());
  const int gpu = std::stoi(values["GPU_TEMP_THRESHOLD"].asString());
  EXPECT_GE(cpu, 60);
  EXPECT_LT(cpu, 60 + kRounds);
  EXPECT_GE(gpu, 70);
  EXPECT_LT(gpu, 70 + kRounds);
}

}  // namespace
}  // namespace vantorix::testing
