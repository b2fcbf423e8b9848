// The engine over the traces recorded on a real machine
// (tests/fixtures/che/traces): each is replayed by che-replay on its manual
// clock from a fresh platform root (a fresh install), and the table gives
// per trace the seconds from the fault's start to the first early warning
// and to the first alarm on the fault's component, that component, the
// process the decision names, the seconds from the fault's end until it had
// cleared, and the rises per hour outside the fault (the calm traces' false
// alarms).
//
// Usage: che_trace_bench [<trace name>...]   (names as in trace_cases.h)

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Platform/process_runner.h"
#include "tests/support/build_paths.h"
#include "tests/tools/che-replay/trace_cases.h"
#include "tests/tools/che-replay/trace_summary.h"

namespace {

namespace fs = std::filesystem;
using namespace Vantorix::CHE::replay;

std::string Seconds(const std::optional<std::int64_t>& ms) {
  return ms ? std::to_string(*ms / 1000) : std::string("-");
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Wanted(const TraceCase& c, int argc, char** argv) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    if (c.name == std::string(argv[i])) return true;
  }
  return false;
}

// Replays one trace below a fresh root; false when the replay failed.
bool RunTrace(const TraceCase& c) {
  char pattern[] = "/tmp/vantorix-trace-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  const fs::path root = pattern;
  const fs::path timeline = root / "timeline.jsonl";
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = std::chrono::minutes(10);
  options.merge_stderr = true;
  const auto run = vantorix::platform::RunProcess(
      {(fs::path(VANTORIX_TEST_BIN_DIR) / "che-replay").string(), root.string(),
       (fs::path(VANTORIX_FIXTURES_DIR) / "che" / "traces" / c.file).string(), timeline.string()},
      options);
  bool ok = run.exited && run.exit_code == 0;
  std::string error;
  const auto events = ok ? ParseTimeline(ReadText(timeline), &error) : std::nullopt;
  if (!events) {
    std::fprintf(stderr, "%s: replay failed (exit %d) %s\n%s\n", c.name, run.exit_code, error.c_str(),
                 run.output.c_str());
    ok = false;
  } else {
    const TraceFigures f = MeasureTrace(*events, c.components);
    std::string process = "-";
    const std::string& id = f.alarm_alert_id.empty() ? f.warning_alert_id : f.alarm_alert_id;
    if (!id.empty()) {
      if (const auto row = ReadAlertRow(root / "ProgramData" / "Vantorix" / "database" / "vantorix.db", id)) {
        process = NamedProcess(*row);
        if (process.empty()) process = "(none)";
      }
    }
    std::printf("%-15s %7.1f %9s %9s %8s %-10s %-16s %9s %9.2f %9.2f\n", c.name,
                static_cast<double>(f.end_ms) / 60000.0, Seconds(f.fault_start_ms).c_str(),
                Seconds(f.warning_ms).c_str(), Seconds(f.alarm_ms).c_str(),
                f.component.empty() ? "-" : f.component.c_str(), process.c_str(), Seconds(f.cleared_ms).c_str(),
                PerHour(f.calm_alarms, f.end_ms), PerHour(f.calm_warnings, f.end_ms));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("%-15s %7s %9s %9s %8s %-10s %-16s %9s %9s %9s\n", "trace", "minutes", "fault@s", "warning+s", "alarm+s",
              "component", "process", "cleared+s", "alarms/h", "warns/h");
  std::printf("%-15s %7s %9s %9s %8s %-10s %-16s %9s %9s %9s\n", "", "", "", "(targets", "120, 300", "", "", "360)",
              "calm", "calm");
  int failed = 0;
  for (const TraceCase& c : TraceCases()) {
    if (Wanted(c, argc, argv) && !RunTrace(c)) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
