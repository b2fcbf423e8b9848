// The alert list document and the three alert actions against a real
// database file.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Bridge/browser/grpc-server/sse_broadcaster.h"
#include "Core/database/alert.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/shared-utils/logger.h"
#include "Platform/process_runner.h"
#include "support/facade_test.h"
#include "support/parse_json.h"

namespace {

using vantorix::testing::ParseJson;

using service = vantorix::service::SSEBroadcaster;
namespace db = Vantorix::Database;

// Each test works on a database file of its own tables, written through the facade that the base
// fixture provides and read back either as the service's JSON or by the separate sqlite3 program.
class SseAlertsTest : public db::testing::FacadeTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the database handler and file name used next come from
    // it; the tables can be created only once the file is open.
    FacadeTest::SetUp();
    ASSERT_TRUE(db()->Initialize(DbFile()).success);
    ASSERT_TRUE(db::DatabaseSchema::CreateAllTables());
  }
  // Stores one active critical CPU alert; callers vary the id, the two texts and the value. The
  // threshold is left unset, which the two-decimals test relies on.
  void Insert(const std::string& id, const std::string& title, const std::string& description, double value) {
    db::Alert alert;
    alert.alert_id = id;
    // In seconds, whereas the JSON document gives milliseconds: this comes out as 1700000000000.
    alert.timestamp = 1700000000;
    alert.component_type = "CPU";
    alert.component_id = "cpu0";
    alert.alert_type = db::AlertType::Anomaly;
    alert.severity = db::AlertSeverity::Critical;
    alert.title = title;
    alert.description = description;
    alert.current_value = value;
    alert.recommended_action = "Κλείστε την εφαρμογή";
    ASSERT_TRUE(db()->UpsertDecisionAlert(alert).success);
    // The upsert passes through the write queue, so without this wait a read straight afterwards
    // could miss the row.
    ASSERT_TRUE(queue()->WaitForDrain(10000));
  }
  // One value read by the sqlite3 program from the database file.
  std::string Sqlite(const std::string& sql) {
    // A second process sees what has reached the file, not what the service holds in memory. The
    // sqlite3 program must be installed for these tests.
    vantorix::platform::ProcessRunOptions options;
    options.time_limit = std::chrono::seconds(20);
    auto result = vantorix::platform::RunProcess({"sqlite3", DbFile(), sql}, options);
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  }
};

TEST_F(SseAlertsTest, GreekTextsAndNonFiniteValuesComeOutValid) {
  // One stored description feeds three JSON fields. It is split at the "Why this matters:" and
  // "How to fix:" headings, and neither the headings nor the blank lines around them appear in the
  // parts.
  Insert("a1", "Υψηλή θερμοκρασία \"CPU\"\t",
         std::string("Η θερμοκρασία ανέβηκε\n\nWhy this matters:\nΖημιά\n\nHow to fix:\nΚαθαρίστε"), NAN);
  const Json::Value list = ParseJson(service::BuildAlertsJson());
  ASSERT_EQ(list["count"].asInt(), 1);
  const Json::Value& alert = list["alerts"][0];
  EXPECT_EQ(alert["title"].asString(), "Υψηλή θερμοκρασία \"CPU\"\t");
  EXPECT_EQ(alert["message"].asString(), "Η θερμοκρασία ανέβηκε");
  EXPECT_EQ(alert["whyImportant"].asString(), "Ζημιά");
  EXPECT_EQ(alert["howToFix"].asString(), "Καθαρίστε");
  EXPECT_EQ(alert["recommendedAction"].asString(), "Κλείστε την εφαρμογή");
  EXPECT_EQ(alert["type"].asString(), "critical");
  EXPECT_EQ(alert["alertType"].asString(), "anomaly");
  EXPECT_EQ(alert["acknowledged"].asBool(), false);
  EXPECT_EQ(alert["status"].asString(), "active");
  EXPECT_EQ(alert["timestampMs"].asInt64(), 1700000000000LL);
  // JSON has no NaN, so the stored value is written as 0.
  EXPECT_EQ(alert["currentValue"].asDouble(), 0.0);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A minute of tolerance in milliseconds, which also fails if the list's timestamp is in seconds.
  EXPECT_LE(std::abs(list["timestamp"].asInt64() - now), 60000);

  // An acknowledged alert stays in the list with a new status. There is no wait for the queue
  // here, so the change must be visible as soon as the call returns.
  ASSERT_TRUE(service::AcknowledgeAlert("a1"));
  const Json::Value acknowledged = ParseJson(service::BuildAlertsJson())["alerts"][0];
  EXPECT_TRUE(acknowledged["acknowledged"].asBool());
  EXPECT_EQ(acknowledged["status"].asString(), "acknowledged");
}

TEST_F(SseAlertsTest, FixedNumbersHaveTwoDecimals) {
  Insert("a2", "t", "d", 72.456);
  // Searched as text, because a parsed number no longer shows its decimals. The comma in the
  // pattern pins the end of the number: 72.456 must be exactly 72.46.
  const std::string text = service::BuildAlertsJson();
  EXPECT_NE(text.find("\"currentValue\":72.46,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"thresholdValue\":0.00,"), std::string::npos) << text;
}

TEST_F(SseAlertsTest, SuppressionStoresItsEndInSecondsAndRefusesBadDayCounts) {
  Insert("s1", "t", "d", 1);
  // The clock is read before and after the call, so the stored end has exact limits however slow
  // the run: 7 days are 7 * 86400 = 604800 seconds.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(service::SuppressAlert("s1", 7));
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const long long until = std::stoll(Sqlite("SELECT suppressed_until FROM alerts WHERE alert_id = 's1'"));
  EXPECT_GE(until, before + 604800);
  EXPECT_LE(until, after + 604800);
  EXPECT_EQ(Sqlite("SELECT status FROM alerts WHERE alert_id = 's1'"), "suppressed");
  // A suppressed alert keeps its row but leaves the list.
  EXPECT_EQ(ParseJson(service::BuildAlertsJson())["count"].asInt(), 0);

  Insert("s2", "t", "d", 1);
  // Zero, negative and very large day counts are refused and leave the row active. 3650 days is
  // still accepted, so the upper limit lies between that and 30000.
  EXPECT_FALSE(service::SuppressAlert("s2", -2));
  EXPECT_FALSE(service::SuppressAlert("s2", 30000));
  EXPECT_FALSE(service::SuppressAlert("s2", 0));
  EXPECT_EQ(Sqlite("SELECT status FROM alerts WHERE alert_id = 's2'"), "active");
  EXPECT_TRUE(service::SuppressAlert("s2", 3650));
}

TEST_F(SseAlertsTest, AnIdHoldingAQuoteIsMatchedLiterally) {
  Insert("x1", "t", "d", 1);
  Insert("x2", "t", "d", 1);
  // Read as SQL, this id would match every row; taken as a plain value it matches none, so both
  // alerts stay active. The calls still return true.
  EXPECT_TRUE(service::DismissAlert("x1' OR '1'='1"));
  EXPECT_TRUE(service::SuppressAlert("x2' OR '1'='1", 7));
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM alerts WHERE status = 'active'"), "2");
  // Dismissing deletes the row, so the total falls from 2 to 1, unlike suppressing, which changes
  // its status.
  EXPECT_TRUE(service::DismissAlert("x1"));
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM alerts"), "1");
  // True does not mean that a row was found: an unknown id succeeds as well.
  EXPECT_TRUE(service::DismissAlert("no-such-id"));
}

}  // namespace
