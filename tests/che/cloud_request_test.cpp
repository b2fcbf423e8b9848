// The cloud request building blocks: the seeded FNV-1a hash, bucket tokens
// and keys (including the typed inventory columns), advice metric names, the
// reply readers, the cleaning of reply texts and the one JSON POST against a
// loopback stand-in.

#include "Core/che/cloud_request.h"

#include <string>

#include <gtest/gtest.h>

#include "Core/shared-utils/config_manager.h"
#include "support/cloud_stand_in.h"

namespace Vantorix::CHE {
namespace {

using vantorix::service::HardwareComponentEntry;
using vantorix::service::HardwareSnapshot;

TEST(CloudRequestHash, SeededFnvVectors) {
  // FNV-1a changes its state once per byte, so the empty text returns the seed itself. That seed
  // is not the usual 64-bit offset basis cbf29ce484222325, so a stock FNV-1a gives different keys.
  const std::pair<std::string, std::string> cases[] = {
      {"", "14650fb0739d0383"},
      {"abc", "e16801510db89efd"},
  };
  for (const auto& [text, hash] : cases) EXPECT_EQ(HashAdviceKey(text), hash) << text;
  EXPECT_EQ(HashAdviceKey("a").size(), 16u);
  // The two keys differ in a single digit, 9.4 against 9.5, and must not share a hash.
  EXPECT_NE(HashAdviceKey("CPU|temperature|Idle|9.4|85"), HashAdviceKey("CPU|temperature|Idle|9.5|85"));
}

TEST(CloudRequestBucket, TokenCases) {
  // ASCII letters and digits are kept in lower case, a run of spaces, hyphens and underscores
  // becomes one underscore, leading ones vanish, and other bytes are dropped without leaving a
  // gap. The result is cut at 12 characters, so "Intel(R) Core(TM)" ends as "intelr_coret" and a
  // trailing underscore can remain. If nothing is left, the token is "unk". The control-byte text
  // is written as two literals because "\x01b" would be read as one hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"Intel(R) Core(TM) i7-9700K CPU", "intelr_coret"},
      {"NVIDIA GeForce RTX 3070", "nvidia_gefor"},
      {"Samsung SSD 970 EVO Plus 1TB", "samsung_ssd_"},
      {"AMD Ryzen 7 5800X 8-Core Processor", "amd_ryzen_7_"},
      {"SSD", "ssd"},
      {"NVMe", "nvme"},
      {"", "unk"},
      {"---", "unk"},
      {"\xCE\xB1\xCE\xB2\xCE\xB3", "unk"},  // only non-ASCII letters
      {" -_a", "a"},
      {"a - b", "a_b"},
      {"a\x01"
       "b",
       "ab"},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(NormalizeBucketToken(text), token) << text;
}

// Leaves properties as a null JSON value when no name is given, which makes the key fall back to
// the typed model and disk_type columns.
HardwareComponentEntry BucketComponent(const std::string& type, const std::string& properties_name = "",
                                       const std::string& model = "", const std::string& disk_type = "") {
  HardwareComponentEntry entry;
  entry.component_type = type;
  if (!properties_name.empty()) {
    entry.properties = Json::Value(Json::objectValue);
    // A disk keeps its text under "disk_type", the other components under "name".
    entry.properties[type == "Disk" ? "disk_type" : "name"] = properties_name;
  }
  entry.model = model;
  entry.disk_type = disk_type;
  return entry;
}

TEST(CloudRequestBucket, KeyFromPropertiesThenTypedColumns) {
  EXPECT_EQ(HardwareBucketKeyOf(std::nullopt), "cpu_unk_gpu_unk_unk");

  HardwareSnapshot snapshot;
  // What the inventory writer stores: no properties, typed columns only.
  snapshot.components = {BucketComponent("CPU", "", "AMD Ryzen 7 5800X 8-Core Processor"), BucketComponent("Memory"),
                         BucketComponent("GPU", "", "GPU Not Detected"),
                         BucketComponent("Disk", "", "Samsung SSD 980", "NVMe"), BucketComponent("OS")};
  // The CPU token "amd_ryzen_7_" already ends in an underscore, hence the double one. "GPU Not
  // Detected" counts as no text, and the disk part comes from the disk type, not from the model.
  EXPECT_EQ(HardwareBucketKeyOf(snapshot), "cpu_amd_ryzen_7__gpu_unk_nvme");

  // Properties win over the columns; the last component of a type with a text wins.
  snapshot.components = {BucketComponent("CPU", "Intel(R) Core(TM) i7-9700K", "Other CPU"),
                         BucketComponent("GPU", "NVIDIA GeForce RTX 3070"),
                         BucketComponent("GPU", "", "Radeon RX 6800"),
                         BucketComponent("GPU", "", "GPU Not Detected"),
                         BucketComponent("Disk", "", "", "HDD"),
                         BucketComponent("Disk", "SSD"),
                         BucketComponent("Disk", "", "", "Unknown")};
  // The second GPU replaces the first, and the placeholder after it does not replace that;
  // likewise "SSD" follows "HDD" and "Unknown" is passed over. "Radeon RX 6800" is cut at 12
  // characters to "radeon_rx_68".
  EXPECT_EQ(HardwareBucketKeyOf(snapshot), "cpu_intelr_coret_gpu_radeon_rx_68_ssd");

  // A disk with only "type" in its properties.
  HardwareComponentEntry typed;
  typed.component_type = "Disk";
  typed.properties = Json::Value(Json::objectValue);
  typed.properties["type"] = "External";
  // The number must be passed over so that "type" is used; converting it would put "5" in the key.
  typed.properties["disk_type"] = 5;  // not a text
  // Component types are compared with their case, so this entry leaves the CPU part at "unk".
  snapshot.components = {typed, BucketComponent("cpu", "lower-case type is not CPU")};
  EXPECT_EQ(HardwareBucketKeyOf(snapshot), "cpu_unk_gpu_unk_external");
}

TEST(CloudRequestMetric, AdviceMetricNames) {
  struct Case {
    const char* component;
    const char* metric;
    const char* expected;
  };
  // Usage and utilization names take the component as a prefix for CPU, GPU and Memory, while the
  // Disk's "utilization" passes through unchanged. Transfer rates fold into one name per device
  // kind. An unmatched pair keeps its metric name, as lower-case "cpu" shows.
  const Case cases[] = {
      {"CPU", "utilization_percent", "cpu_usage"},
      {"GPU", "usage", "gpu_usage"},
      {"Memory", "usage", "memory_usage"},
      {"Disk", "utilization", "utilization"},
      {"Network", "download_mbps", "nic_throughput"},
      {"Disk", "write_speed", "disk_io"},
      {"CPU", "temperature", "temperature"},
      {"cpu", "usage", "usage"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeAdviceMetric(c.component, c.metric), c.expected) << c.metric;
}

TEST(CloudRequestJson, EscapingKeepsTheBodyValidJson) {
  // Mixes a control byte, quotes, a backslash, a tab and a byte that is not valid UTF-8, each of
  // which would spoil the body if copied in as it stands.
  const std::string text = std::string("chrome\x01") + "\"q\"\\\t\xFF";
  const std::string body = "{\"name\":\"" + EscapeJsonText(text) + "\"}";
  const auto parsed = ParseReply(body);
  ASSERT_TRUE(parsed.has_value()) << body;
  // The text survives the round trip except for the stray 0xFF, which comes back as the
  // replacement character U+FFFD.
  EXPECT_EQ((*parsed)["name"].asString(), std::string("chrome\x01") + "\"q\"\\\t\xEF\xBF\xBD");
}

TEST(CloudRequestJson, MembersAreFoundWhereverTheyStand) {
  // The wanted members sit at different depths, one of them inside an array, so the search has to
  // descend into both objects and arrays.
  const auto reply =
      ParseReply(R"({"data":{"advice":[{"recommended_action_el":"\u03a0\u03b9\u03b8\u03b1\u03bd\u03ae"}]},"warn":3,)"
                 R"("tuned_thresholds":{"crit":9}})");
  ASSERT_TRUE(reply.has_value());
  const Json::Value* greek = FindReplyMember(*reply, "recommended_action_el");
  ASSERT_NE(greek, nullptr);
  EXPECT_EQ(greek->asString(), "\xCE\xA0\xCE\xB9\xCE\xB8\xCE\xB1\xCE\xBD\xCE\xAE");  // decoded
  EXPECT_EQ(FindReplyMember(*reply, "crit")->asInt(), 9);
  EXPECT_EQ(FindReplyMember(*reply, "missing"), nullptr);
  EXPECT_FALSE(ParseReply("not json").has_value());
  EXPECT_FALSE(ParseReply("").has_value());
  EXPECT_FALSE(ParseReply(std::string(10000, '[')).has_value());  // nested beyond the limit
  // A value that is no object has no members; the helper answers with an empty text where direct
  // jsoncpp access by name would fail.
  EXPECT_EQ(GetJsonStringMember(Json::Value(5), "name"), "");
}

TEST(CloudRequestScanners, FieldsOfBodiesThatAreNotJson) {
  std::string text = "untouched";
  // The body has text in front and no closing brace, so a JSON parser would refuse it. The scanner
  // needs just the quoted name, a colon and a quoted value, and allows a space after the colon.
  EXPECT_TRUE(FindJsonStringField(R"(x {"recommended_action_en": "x")", "recommended_action_en", text));
  EXPECT_EQ(text, "x");
  text = "untouched";
  // A space before the colon is not accepted, and a failed search leaves the caller's text alone.
  EXPECT_FALSE(FindJsonStringField(R"({"recommended_action_en" : "x"})", "recommended_action_en", text));
  EXPECT_EQ(text, "untouched");
  // The scanner decodes no escapes: the value ends at the first quote, even one behind a
  // backslash, and the backslash stays in the text.
  EXPECT_TRUE(FindJsonStringField(R"({"a":"say \"hi\""})", "a", text));
  EXPECT_EQ(text, "say \\");
  // An empty value still counts as found, which distinguishes it from a missing field.
  EXPECT_TRUE(FindJsonStringField(R"({"a":""})", "a", text));
  EXPECT_EQ(text, "");

  struct NumberCase {
    const char* body;
    const char* name;
    bool found;
    double value;
  };
  // A number is an optional minus sign, digits and a decimal part. Reading stops at the first
  // other character, so 1e3 yields 1, while a plus sign, a quoted number or a lone minus yields
  // nothing.
  const NumberCase numbers[] = {
      {R"("cache_ttl_s":900)", "cache_ttl_s", true, 900},
      {R"("warn": 0.5)", "warn", true, 0.5},
      {R"("x":-3)", "x", true, -3},
      {R"("x":"5")", "x", false, 0},
      {R"("x":1e3)", "x", true, 1},
      {R"("x":+2)", "x", false, 0},
      {R"("x":true)", "x", false, 0},
      {R"("x":-)", "x", false, 0},
  };
  for (const NumberCase& c : numbers) {
    // A preset no case expects as its result, so that a write on a failed search is noticed.
    double value = 42;
    EXPECT_EQ(FindJsonNumberField(c.body, c.name, value), c.found) << c.body;
    EXPECT_EQ(value, c.found ? c.value : 42) << c.body;
  }
}

TEST(CloudRequestText, RepliesAreCleanedAndCut) {
  // The line feed stays, while the carriage return, the control byte and DEL are removed.
  EXPECT_EQ(CleanReplyText("line one\nline two\r\x01\x7f"), "line one\nline two");
  EXPECT_EQ(CleanReplyText("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  std::string greek;
  for (int i = 0; i < 2000; ++i) greek += "\xCE\xB1";  // 4000 bytes
  const std::string cut = CleanReplyText(greek);
  // The letters are two bytes each, so they fill the even limit exactly.
  EXPECT_EQ(cut.size(), kMaxReplyTextBytes);
  EXPECT_EQ(cut.substr(cut.size() - 2), "\xCE\xB1");
  // The leading one-byte "x" shifts the letters to odd offsets, so the limit now falls inside one;
  // the cut moves back a byte to leave that letter out.
  EXPECT_EQ(CleanReplyText(std::string("x") + greek).size(), kMaxReplyTextBytes - 1);  // never half a character
}

TEST(CloudRequestBase, TheBuiltInAddressIsNeverUsedInASandbox) {
  // Every test runs under its own platform root.
  ServiceConfig config;
  ConfigManager::GetInstance().PublishForTesting(config);
  // Without a configured address the result is empty, so nothing run from a test root can reach
  // the real service.
  EXPECT_EQ(CloudBaseUrl(), "");
  config.CLOUD_BASE_URL = "http://127.0.0.1:9/";
  ConfigManager::GetInstance().PublishForTesting(config);
  // The trailing slash is removed, so a path that begins with a slash can be appended directly.
  EXPECT_EQ(CloudBaseUrl(), "http://127.0.0.1:9");
  ConfigManager::GetInstance().PublishForTesting(ServiceConfig{});
}

TEST(CloudRequestPost, OnlyATwoHundredWithABodyIsAnAnswerAndARefusedAddressSendsNothing) {
  vantorix::testing::CloudStandIn server;
  ASSERT_TRUE(server.Ready());
  // The last value caps the reply at 64 bytes: the 11-byte answer fits, the 65 letters of the "too
  // large" case do not.
  const CloudPostSettings settings{"Vantorix/Test", std::chrono::milliseconds(1000), std::chrono::milliseconds(3000),
                                   64};
  // Sent and answered are kept apart because a request can go out and still bring nothing usable
  // back.
  struct Case {
    const char* name;
    std::string url;
    std::string script;  // the stand-in's reply; empty: none is asked for
    bool answered;
    bool sent;
    std::string reply;  // what the caller's text holds afterwards
  };
  const std::string base = server.BaseUrl();
  // The error page carries the same body as the good answer, so the status alone decides there.
  // Plain http works for the loopback cases but is refused for a remote host before anything is
  // sent.
  const Case cases[] = {
      {"answer", base + "/ok", R"({"status":200,"body":"{\"ok\":true}"})", true, true, R"({"ok":true})"},
      {"error page", base + "/error", R"({"status":502,"body":"{\"ok\":true}"})", false, true, "untouched"},
      {"empty answer", base + "/empty", R"({"status":200,"body":""})", false, true, "untouched"},
      {"too large", base + "/large", R"({"status":200,"body":")" + std::string(65, 'x') + "\"}", false, true,
       "untouched"},
      {"plain remote http", "http://cloud.invalid/x", "", false, false, "untouched"},
  };
  for (const Case& c : cases) {
    // Routes are registered by path, so the server's base address is cut off the front of the URL.
    if (!c.script.empty()) server.Route(c.url.substr(base.size()), {c.script});
    std::string reply = "untouched";
    // Starts as the opposite of what is expected, so the call must set the flag in both outcomes
    // to pass.
    bool sent = !c.sent;
    EXPECT_EQ(PostCloudJson(c.url, R"({"a":1})", settings, reply, &sent), c.answered) << c.name;
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(reply, c.reply) << c.name;
  }
  const auto requests = server.RequestsTo("/ok");
  // Exactly one request shows that a successful post is not repeated.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Vantorix/Test");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace Vantorix::CHE
