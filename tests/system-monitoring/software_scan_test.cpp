/*
 * Exercises the software monitor in two ways. The fixture tests write a package database below a
 * temporary system root and scan it, so they cover parsing, filtering, sorting and clean-up of
 * text together. The remaining tests feed literal values to the inclusion rules, to the comparison
 * of two scans and to the figures and proposal built after a change. A scan test has to write its
 * status file before it calls ScanRegistry, and the system root it relies on is shared by the
 * whole process.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "Core/system-monitoring/software_monitor.h"
#include "Platform/paths.h"

namespace Vantorix::SystemMonitoring {
namespace {

namespace fs = std::filesystem;

// The blank line at the end closes the stanza, so results can be joined with + into one status
// file. The indented line continues the description and must not be taken for a field.
std::string Stanza(const std::string& name, const std::string& version, const std::string& maintainer,
                   const std::string& status = "install ok installed", int size_kib = 100) {
  return "Package: " + name + "\nStatus: " + status + "\nInstalled-Size: " + std::to_string(size_kib) +
         "\nMaintainer: " + maintainer + "\nArchitecture: amd64\nVersion: " + version +
         "\nDescription: test\n long text\n\n";
}

class ScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process get the same path, so each depends on the removal in TearDown.
    root_ = fs::temp_directory_path() / ("vantorix-scan-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "var/lib/dpkg/info");
    vantorix::platform::SetSystemRoot(root_);
  }
  void TearDown() override {
    // The root goes back to "/" before the directory is deleted, so that later tests in this
    // process do not look below a path that is gone.
    vantorix::platform::SetSystemRoot("/");
    fs::remove_all(root_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a scan
  // starts.
  void WriteStatus(const std::string& text) { std::ofstream(root_ / "var/lib/dpkg/status") << text; }
  fs::path root_;
};

TEST_F(ScanFixture, ListsInstalledProgramsSortedFilteredAndDeduplicated) {
  const std::string ms = "Microsoft Corporation";
  // Three stanzas drop out by name (KB5034441, Update for Office, Hotfix-pack), Windows-SDK by
  // name and publisher together, "old" by its status and "broken" by its malformed line. The two
  // libc6 stanzas become one entry, which leaves six.
  WriteStatus(Stanza("zeta", "2.0", "Z <z@example.org>", "install ok installed", 3) + Stanza("KB5034441", "1", ms) +
              Stanza("Update for Office", "1", "Other") + Stanza("libc6", "2.36", "GNU <g@example.org>") +
              Stanza("libc6", "2.36", "GNU <g@example.org>") +  // a second architecture
              "Package: broken\nStatus: install ok installed\nthis line is not a field\n\n" +
              Stanza("Microsoft-SQL-Server-2019", "15", ms) + Stanza("Windows-SDK", "10", ms) +
              Stanza("Windows-Terminal", "1.19", "Other Co") + Stanza("old", "1", "O", "deinstall ok config-files") +
              Stanza("Hotfix-pack", "1", "H") + Stanza("long-maintainer", "1", std::string(1100, 'm')) +
              Stanza("alpha", "1.0", "A <a@example.org>"));
  SoftwareMonitor monitor(nullptr);
  const auto list = monitor.ScanRegistry();
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  // The order is by byte value, so capitals come first and "Windows-Terminal" stands before
  // "alpha".
  EXPECT_EQ(names, (std::vector<std::string>{"Microsoft-SQL-Server-2019", "Windows-Terminal", "alpha", "libc6",
                                             "long-maintainer", "zeta"}));
  EXPECT_EQ(list.back().version, "2.0");
  EXPECT_EQ(list.back().publisher, "Z <z@example.org>");
  // Installed-Size counts KiB, so 3 becomes 3072 bytes.
  EXPECT_EQ(list.back().size_bytes, 3 * 1024);
  EXPECT_EQ(list.back().install_location, "");
  EXPECT_EQ(list[4].publisher, "");  // longer than the text reader takes
}

TEST_F(ScanFixture, InvalidUtf8FromThePackageDatabaseIsSanitised) {
  // C3 BC is a valid two-byte character and must survive, while FF can never occur in UTF-8 and
  // becomes U+FFFD, the three bytes EF BF BD.
  WriteStatus(Stanza("tool", "1.0", "J\xC3\xBCrgen \xFF <j@example.org>"));
  SoftwareMonitor monitor(nullptr);
  const auto list = monitor.ScanRegistry();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].publisher, "J\xC3\xBCrgen \xEF\xBF\xBD <j@example.org>");
}

TEST(ShouldIncludeSoftware, RulesInOrder) {
  struct Case {
    const char* name;
    const char* publisher;
    bool included;
  } cases[] = {
      {"KB5034441", "Anyone", false},
      {"Update for Microsoft Office", "Microsoft Corporation", false},
      {"Security Update for X", "Other", false},
      {"Some Hotfix", "Other", false},
      {"Windows Terminal", "Other", true},
      {"Microsoft SQL Server 2019", "Microsoft Corporation", true},
      {"Windows Visual Tools", "Microsoft Corporation", true},
      {"Windows Software Development Kit", "Microsoft Corporation", false},
      {"Teams", "Microsoft Corporation", true},
      {"kb-lowercase", "Other", true},
  };
  for (const auto& c : cases) {
    SoftwareInfo e;
    e.name = c.name;
    e.publisher = c.publisher;
    EXPECT_EQ(SoftwareMonitor::ShouldIncludeSoftware(e), c.included) << c.name;
  }
}

TEST(DetectChanges, InstallsAndUpdatesBeforeUninstallsAndTheLastOfANameWins) {
  // The environment holds the clock by address, so the clock is declared first and outlives the
  // monitor. Its fixed time makes the timestamps below exact.
  const ManualClock clock(Clock::WallTime(std::chrono::seconds(1700000000)));
  SoftwareMonitorEnvironment environment;
  environment.clock = &clock;
  SoftwareMonitor monitor(nullptr, environment);
  const std::vector<SoftwareInfo> previous{
      {"app", "1.9", "P", "", 10}, {"gone", "3", "G", "/opt/g", 30}, {"same", "1", "S", "", 1}};
  // "same" is unchanged and yields nothing. "app" goes from 1.9 to 1.10, which is smaller when
  // compared as text but still counts as an update. "twice" yields one install, with the version
  // of its last entry.
  const std::vector<SoftwareInfo> current{{"app", "1.10", "P2", "/opt/app", 20},
                                          {"new", "0.1", "N", "/n", 5},
                                          {"same", "1", "S", "", 1},
                                          {"twice", "1.0", "T", "", 1},
                                          {"twice", "2.0", "T", "", 2}};
  const auto changes = monitor.DetectChanges(current, previous);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].change_type, "update");
  EXPECT_EQ(changes[0].software_name, "app");
  EXPECT_EQ(changes[0].version_before, "1.9");
  EXPECT_EQ(changes[0].version_after, "1.10");
  EXPECT_EQ(changes[0].publisher, "P2");
  EXPECT_EQ(changes[0].install_location, "/opt/app");
  EXPECT_EQ(changes[1].change_type, "install");
  EXPECT_EQ(changes[1].software_name, "new");
  EXPECT_EQ(changes[1].version_before, "");
  EXPECT_EQ(changes[2].software_name, "twice");
  EXPECT_EQ(changes[2].version_after, "2.0");
  EXPECT_EQ(changes[3].change_type, "uninstall");
  EXPECT_EQ(changes[3].software_name, "gone");
  EXPECT_EQ(changes[3].version_before, "3");
  EXPECT_EQ(changes[3].version_after, "");
  EXPECT_EQ(changes[3].publisher, "G");
  EXPECT_EQ(changes[3].size_bytes, 30);
  // An uninstall keeps the publisher and size of the previous entry but not its location,
  // "/opt/g".
  EXPECT_EQ(changes[3].install_location, "");
  for (const auto& c : changes) {
    EXPECT_EQ(c.timestamp, 1700000000);
    EXPECT_EQ(c.change_id.size(), 32u);
    EXPECT_EQ(c.change_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(changes[0].change_id, changes[1].change_id);
}

TEST(PostInstallFigures, DropSeverityAndEvidence) {
  // Impact is the rise of load over baseline, and 0 if the load fell or the baseline is 0. The
  // index is 100 less the impact but stops at 50: 20 to 90 gives impact 70, index 50, drop 50. A
  // drop of 14 has severity 0 and one of 15 has severity 1.
  struct Case {
    double baseline, load, impact, index, drop;
    int severity;
  } cases[] = {
      {40, 55, 15, 85, 15, 1}, {40, 75, 35, 65, 35, 2}, {20, 90, 70, 50, 50, 2},
      {40, 30, 0, 100, 0, 0},  {0, 90, 0, 100, 0, 0},   {40, 54, 14, 86, 14, 0},
  };
  for (const auto& c : cases) {
    const auto f = ComputePostInstallFigures(c.baseline, c.load);
    EXPECT_DOUBLE_EQ(f.memory_impact, c.impact) << c.baseline << " " << c.load;
    EXPECT_DOUBLE_EQ(f.performance_index, c.index);
    EXPECT_DOUBLE_EQ(f.drop, c.drop);
    EXPECT_EQ(f.severity, c.severity);
  }
  SoftwareChange install{"id1", 0, "install", "Tool", "", "1", "P", 1, "/opt/tool"};
  SoftwareChange removal{"id2", 0, "uninstall", "Old", "1", "", "P", 1, ""};
  const auto big = ComputePostInstallFigures(20, 90);
  const auto p = BuildPostInstallProposal(install, big, 42);
  EXPECT_EQ(p.kind, "degradation");
  EXPECT_EQ(p.component_type, "System");
  EXPECT_EQ(p.component_id, "Tool");
  EXPECT_EQ(p.metric_name, "perf_index_drop");
  EXPECT_EQ(p.unit, "%");
  // The value is the limited drop of 50, whereas the evidence text quotes the full impact of 70.
  EXPECT_DOUBLE_EQ(p.value, 50.0);
  EXPECT_DOUBLE_EQ(p.reference_value, 15.0);
  EXPECT_DOUBLE_EQ(p.confidence, 0.7);
  EXPECT_EQ(p.severity, 2);
  EXPECT_EQ(p.summary, "Performance drop after installing Tool");
  EXPECT_EQ(p.evidence, "Memory impact: +70%. Install path: /opt/tool");
  EXPECT_EQ(p.signals, (std::vector<std::string>{"software_install", "id1"}));
  EXPECT_EQ(p.source, "SoftwareMonitor");
  EXPECT_EQ(p.timestamp, 42);
  EXPECT_EQ(p.time_to_live_seconds, 86400);
  const auto q = BuildPostInstallProposal(removal, big, 42);
  EXPECT_EQ(q.summary, "Performance drop after installing Old");
  // The removal has no install location, so the evidence ends after the impact.
  EXPECT_EQ(q.evidence, "Memory impact: +70%.");
}

}  // namespace
}  // namespace Vantorix::SystemMonitoring
