// The analysis engine in the real service: started last at start-up, stopped
// with its final saves before the database shuts down.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service-engine-e2e/service_sandbox.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;

// The time stamp of the first record holding the text ("[dd.dd.dddd
// dd:dd:dd.ddd]" sorts as text within one day); empty when none does.
std::string StampOf(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const std::size_t line = log.rfind('\n', at);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  const std::size_t close = log.find(']', start);
  return close == std::string::npos ? std::string() : log.substr(start, close + 1 - start);
}

// Day, month and year sort after the time of day in the stamp's text: put
// the date first ("dd.mm.yyyy hh:mm:ss.mmm" -> "yyyymmdd hh:mm:ss.mmm").
std::string Sortable(const std::string& stamp) {
  if (stamp.size() < 24) return stamp;
  return stamp.substr(7, 4) + stamp.substr(4, 2) + stamp.substr(1, 2) + stamp.substr(11);
}

TEST(AnalysisEngineE2E, StartsInItsFirstPhaseAndSavesBeforeTheDatabaseCloses) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  // The engine's records are DEBUG; the template's TRACE for its category,
  // which a configuration without the key does not have.
  sandbox.AddConfig("LOG_LEVEL_CHE=TRACE\n");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntil(
      [&] { return sandbox.Log("service_main").find("[CHE] Learning phase: Initial Learning") != std::string::npos; },
      60s, 100ms))
      << sandbox.Log("service_main");
  EXPECT_THAT(sandbox.Log("che_engine"), HasSubstr("[CHE] Engine started in phase Initial Learning"));

  const auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 60s));

  const std::string main_log = sandbox.Log("service_main");
  const std::string che_log = sandbox.Log("che_engine");
  EXPECT_TRUE(vantorix::testing::InOrder(
      main_log, {"[CHE] Initializing Vivevizu Vara Radeze...", "[CHE] CHE Engine started successfully",
                 "[CHE] Learning phase: Initial Learning", "Stopping CHE and saving neural models...",
                 "CHE processed 0 anomalies, confidence: 0", "CHE stopped and models saved successfully.",
                 "Database shutdown complete."}));
  const std::string saved = StampOf(che_log, "[CHE] All subsystems saved. Engine stopped.");
  const std::string closed = StampOf(main_log, "Database shutdown complete.");
  ASSERT_FALSE(saved.empty()) << che_log;
  ASSERT_FALSE(closed.empty()) << main_log;
  EXPECT_LE(Sortable(saved), Sortable(closed));
  EXPECT_THAT(sandbox.Log("database"), Not(HasSubstr("Cannot enqueue - queue not running!")));
}

}  // namespace
