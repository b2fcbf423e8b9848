// The explanation and recommended-action texts: effect, cause and solution
// lines in English and Greek, and the solution-rule table.

#include "Core/che/event_explanation.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Vantorix::CHE {
namespace {

// The texts as the user reads them, byte for byte.
constexpr const char* kR1En =
    "Possible solution: Enable hardware acceleration; reduce resolution/bitrate; pause background downloads; update "
    "GPU drivers.";
// The Greek texts separate their steps with a raised dot, since the semicolon sign is the question
// mark in Greek. Neighbouring literals are joined with nothing between them, so a line broken
// between words must keep its space at the end.
constexpr const char* kR1El =
    "Πιθανή λύση: Ενεργοποιήστε επιτάχυνση υλικού· μειώστε ανάλυση/bitrate· παύστε λήψεις στο παρασκήνιο· ενημερώστε "
    "drivers GPU.";
constexpr const char* kR2En =
    "Possible solution: Enable VSync/FPS cap; lower graphics; increase fan curve; improve case airflow.";
constexpr const char* kR2El =
    "Πιθανή λύση: Ενεργοποιήστε VSync/όριο FPS· χαμηλώστε γραφικά· αυξήστε καμπύλη ανεμιστήρα· βελτιώστε ροή αέρα "
    "κουτιού.";
constexpr const char* kR3En =
    "Possible solution: Schedule backups/scans off-hours; throttle I/O; exclude large media folders if appropriate.";
constexpr const char* kR3El =
    "Πιθανή λύση: Προγραμματίστε backup/σαρώσεις εκτός ωραρίου· περιορίστε I/O· εξαιρέστε μεγάλους φακέλους πολυμέσων "
    "όπου ενδείκνυται.";
constexpr const char* kR4En =
    "Possible solution: Disable unnecessary add-ins; optimize file; consider more RAM if frequent.";
constexpr const char* kR4El =
    "Πιθανή λύση: Απενεργοποιήστε περιττά add-ins· βελτιστοποιήστε το αρχείο· εξετάστε αναβάθμιση RAM αν είναι συχνό.";
constexpr const char* kR5En =
    "Possible solution: Allow installer/update to finish; avoid heavy tasks concurrently; schedule updates off-hours.";
constexpr const char* kR5El =
    "Πιθανή λύση: Αφήστε την εγκατάσταση/ενημέρωση να ολοκληρωθεί· αποφύγετε βαριές εργασίες παράλληλα· προγραμματίστε "
    "ενημερώσεις εκτός ωραρίου.";
constexpr const char* kR6En =
    "Possible solution: Close or suspend unused tabs; disable heavy extensions; restart browser to release memory.";
constexpr const char* kR6El =
    "Πιθανή λύση: Κλείστε/παγώστε ανενεργές καρτέλες· απενεργοποιήστε βαριές επεκτάσεις· επανεκκινήστε τον browser για "
    "αποδέσμευση μνήμης.";
constexpr const char* kR7En =
    "Possible solution: Lower call resolution/framerate; enable hardware acceleration; close background apps; use "
    "wired network where possible.";
constexpr const char* kR7El =
    "Πιθανή λύση: Μειώστε ανάλυση/ρυθμό καρέ κλήσης· ενεργοποιήστε επιτάχυνση υλικού· κλείστε εφαρμογές στο "
    "παρασκήνιο· προτιμήστε ενσύρματο δίκτυο.";
constexpr const char* kR8En =
    "Possible solution: Pause pre-loading; limit launcher bandwidth; schedule downloads off-hours; avoid concurrent "
    "heavy tasks.";
constexpr const char* kR8El =
    "Πιθανή λύση: Παύση pre-loading· περιορίστε το εύρος ζώνης του launcher· προγραμματίστε λήψεις εκτός ωραρίου· "
    "αποφύγετε παράλληλες βαριές εργασίες.";
// From here on come the fallback texts, used when no rule fits the process, metric and signals.
// This sentence is also expected in the stored rows of the persistence test, so a change of
// wording has to be made in both.
constexpr const char* kCpuEn = "Possible solution: Limit heavy background apps; review scheduled scans.";
constexpr const char* kCpuEl =
    "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ελέγξτε προγραμματισμένες σαρώσεις.";
// The load text with one more step, a frame-rate cap, kept for programs recognised as games.
constexpr const char* kCpuGameEn =
    "Possible solution: Limit heavy background apps; enable FPS cap/VSync; review scheduled scans.";
constexpr const char* kCpuGameEl =
    "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ενεργοποιήστε FPS cap/VSync· ελέγξτε προγραμματισμένες "
    "σαρώσεις.";
constexpr const char* kMemEn =
    "Possible solution: Close memory-heavy apps; disable unneeded add-ins; consider adding RAM.";
constexpr const char* kMemEl =
    "Πιθανή λύση: Κλείστε εφαρμογές με υψηλή κατανάλωση μνήμης· απενεργοποιήστε περιττά add-ins· εξετάστε αναβάθμιση "
    "RAM.";
constexpr const char* kGpuEn =
    "Possible solution: Raise fan curve; clean dust; update drivers; reduce power/FPS; improve airflow.";
constexpr const char* kGpuEl =
    "Πιθανή λύση: Αυξήστε την καμπύλη ανεμιστήρα· καθαρίστε σκόνη· ενημερώστε drivers· μειώστε power/FPS· βελτιώστε "
    "ροή αέρα.";
constexpr const char* kDiskEn =
    "Possible solution: Schedule backups/AV scans off-hours; throttle I/O; ensure free space & TRIM.";
constexpr const char* kDiskEl =
    "Πιθανή λύση: Προγραμματίστε backup/σάρωση εκτός ωραρίου· περιορίστε I/O· εξασφαλίστε ελεύθερο χώρο & TRIM.";
constexpr const char* kNetEn =
    "Possible solution: Limit large transfers; enable QoS/bandwidth caps; schedule off-hours.";
constexpr const char* kNetEl =
    "Πιθανή λύση: Περιορίστε μεγάλες μεταφορές· ενεργοποιήστε QoS/όρια εύρους· προγραμματίστε εκτός ωραρίου.";
// The last resort, when neither the component type nor the metric points to a known resource.
constexpr const char* kOtherEn =
    "Possible solution: Monitor recurrence; inspect top processes; verify cooling and power settings.";
constexpr const char* kOtherEl =
    "Πιθανή λύση: Παρακολουθήστε επανεμφάνιση· ελέγξτε κορυφαίες διεργασίες· επαληθεύστε ψύξη και τροφοδοσία.";

// The value 91.234 has a third decimal so that rounding shows: the texts must say 91.23, and 85
// must become 85.00. Reason codes are not part of the input and are passed separately.
ExplanationInput Input(const std::string& type, const std::string& metric, const std::string& cause,
                       const std::string& source = "CHE") {
  ExplanationInput input;
  input.component_type = type;
  input.metric_name = metric;
  input.units = "%";
  input.value = 91.234;
  input.reference = 85;
  input.cause_process = cause;
  input.source = source;
  return input;
}

// Takes away one piece of information at a time and checks that the sentence closes up around the
// gap, with no empty brackets, stray space or empty quotes.
TEST(EventExplanationTest, EffectAndCauseLines) {
  const ExplanationInput input = Input("CPU", "cpu_usage", "chrome.exe", "CHE_BottleneckAnalyzer");
  EXPECT_EQ(BuildEffectTextEn(input), "Effect: CPU load is 91.23 % (threshold ~85.00 %).");
  EXPECT_EQ(BuildEffectTextEl(input), "Αποτέλεσμα: φόρτος CPU είναι 91.23 % (Όριο ~85.00 %).");
  EXPECT_EQ(BuildCauseTextEn(input), "Cause: likely driven by process 'chrome.exe'.");
  EXPECT_EQ(BuildCauseTextEl(input), "Αιτία: πιθανόν από τη διεργασία 'chrome.exe'.");

  ExplanationInput bare = input;
  // A reference of 0 means that there is none, and the whole bracket is dropped. Without units the
  // space before them goes too, giving "7.00." at the end.
  bare.reference = 0;
  bare.units.clear();
  bare.value = 7;
  EXPECT_EQ(BuildEffectTextEn(bare), "Effect: CPU load is 7.00.");
  EXPECT_EQ(BuildEffectTextEl(bare), "Αποτέλεσμα: φόρτος CPU είναι 7.00.");
  ExplanationInput no_units = input;
  no_units.units.clear();
  EXPECT_EQ(BuildEffectTextEn(no_units), "Effect: CPU load is 91.23 (threshold ~85.00).");
  ExplanationInput usual = Input("Memory", "memory_usage", "stress-ng-vm", "CHE_BottleneckAnalyzer");
  usual.value = 75;
  usual.reference = 14;
  // The reference is then a level learned as usual rather than a limit, so the bracket says "usual
  // up to" in place of "threshold". The number is formatted as before.
  usual.reference_is_usual = true;
  EXPECT_EQ(BuildEffectTextEn(usual), "Effect: Memory use is 75.00 % (usual up to ~14.00 %).");
  EXPECT_EQ(BuildEffectTextEl(usual), "Αποτέλεσμα: χρήση μνήμης είναι 75.00 % (συνήθως έως ~14.00 %).");

  // The cause is chosen in a fixed order: the process if one is named, else the source that
  // detected the event, else "under investigation". The steps below clear the first two in turn.
  bare.cause_process.clear();
  EXPECT_EQ(BuildCauseTextEn(bare), "Cause: detected by CHE_BottleneckAnalyzer.");
  EXPECT_EQ(BuildCauseTextEl(bare), "Αιτία: ανιχνεύθηκε από CHE_BottleneckAnalyzer.");
  bare.source.clear();
  EXPECT_EQ(BuildCauseTextEn(bare), "Cause: under investigation.");
  EXPECT_EQ(BuildCauseTextEl(bare), "Αιτία: υπό διερεύνηση.");
  // UTF-8 as written: alpha with tonos, iota, tau ... and the full stop.
  EXPECT_EQ(
      BuildCauseTextEl(bare),
      "\xCE\x91\xCE\xB9\xCF\x84\xCE\xAF\xCE\xB1\x3A\x20\xCF\x85\xCF\x80\xCF\x8C\x20\xCE\xB4\xCE\xB9\xCE\xB5\xCF\x81"
      "\xCE\xB5\xCF\x8D\xCE\xBD\xCE\xB7\xCF\x83\xCE\xB7\x2E");
}

// If the busiest process belongs to this product, the cause must fall back to the source as though
// no process had been named.
TEST(EventExplanationTest, TheServicesOwnProgramsAreNeverNamedAsTheCause) {
  struct Case {
    const char* name;
    bool own;
  };
  // The name is compared without its folder, with either kind of slash, without regard to case and
  // with or without .exe. It must match as a whole: vantorix-services and my-vantorix-service
  // contain an own name but do not count.
  const Case cases[] = {
      {"VantorixService.exe", true},  {"C:\\Program Files\\Vantorix\\vantorixservice.exe", true},
      {"Vantorix.exe", true},         {"VantorixLHMService.exe", true},
      {"VANTORIXUPDATER.EXE", true},  {"vantorix-service", true},
      {"Vantorix-Service.exe", true}, {"/usr/lib/vantorix/bin/vantorix-service", true},
      {"VantorixLHMService", true},   {"VantorixUpdater", true},
      {"vantorix-sc", true},          {"vantorix-sc.exe", true},
      {"vantorix-services", false},   {"my-vantorix-service", false},
      {"vantorix-scanner", false},    {"chrome", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOwnProcessName(c.name), c.own);
    const ExplanationInput input = Input("CPU", "cpu_usage", c.name);
    if (c.own) {
      EXPECT_EQ(BuildCauseTextEn(input), "Cause: detected by CHE.");
      EXPECT_EQ(BuildCauseTextEl(input), "Αιτία: ανιχνεύθηκε από CHE.");
    } else {
      // Another program's name is quoted just as it came in, with no change of case or ending.
      EXPECT_EQ(BuildCauseTextEn(input), std::string("Cause: likely driven by process '") + c.name + "'.");
    }
  }
}

// A rule applies only if process, metric and signal all fit. Steam with cpu_high shows it:
// utilization_percent gives rule 2, while cpu_usage has no metric word of that rule and falls
// back. An empty cause fits no rule, but an empty list of codes satisfies the signal condition.
TEST(EventExplanationTest, SolutionRulesAndFallbacks) {
  struct Case {
    const char* name;
    ExplanationInput input;
    std::vector<std::string> codes;
    const char* en;
    const char* el;
    bool rule;  // chosen by a rule rather than a fallback
  };
  // Each of the eight rules is reached by at least one case. The fallbacks look at the metric as
  // well as the type: Memory with utilization_percent gets the processor text, and System with
  // disk_io the disk text.
  const std::vector<Case> cases = {
      {"chrome with cpu_high: rule 1 needs a video signal, rule 6 a memory one",
       Input("CPU", "cpu_usage", "chrome.exe"),
       {"cpu_high"},
       kCpuEn,
       kCpuEl,
       false},
      {"steam with cpu_high: cpu:cpu_usage holds none of rule 2's metric words; a game may cap its frames",
       Input("CPU", "cpu_usage", "steam.exe"),
       {"cpu_high"},
       kCpuGameEn,
       kCpuGameEl,
       false},
      {"a program that is no game is never told to cap its frames",
       Input("CPU", "cpu_usage", "stress-ng-cpu"),
       {"cpu_high"},
       kCpuEn,
       kCpuEl,
       false},
      {"steam with a utilisation metric: rule 2",
       Input("CPU", "utilization_percent", "steam.exe"),
       {"cpu_high"},
       kR2En,
       kR2El,
       true},
      {"codes are compared lower-cased",
       Input("CPU", "utilization_percent", "Steam.exe"),
       {"CPU_HIGH"},
       kR2En,
       kR2El,
       true},
      {"an empty cause matches no rule", Input("GPU", "video_engine", ""), {"video"}, kGpuEn, kGpuEl, false},
      {"no reason codes: every signal condition holds", Input("GPU", "video_decode", "vlc"), {}, kR1En, kR1El, true},
      {"a browser with a memory signal: rule 6",
       Input("Memory", "usage", "firefox.exe"),
       {"memory_spike"},
       kR6En,
       kR6El,
       true},
      {"a backup tool writing: rule 3",
       Input("Disk", "write_speed", "OneDrive.exe"),
       {"disk_write"},
       kR3En,
       kR3El,
       true},
      {"a spreadsheet reading: rule 4", Input("Memory", "read_rate", "EXCEL.EXE"), {"disk_read"}, kR4En, kR4El, true},
      {"an installer: rule 5", Input("CPU", "cpu_usage", "msiexec.exe"), {"install"}, kR5En, kR5El, true},
      {"a call uploading: rule 7", Input("Network", "upload_mbps", "zoom"), {"network_upload"}, kR7En, kR7El, true},
      {"a launcher preloading: rule 8 (rule 2 wants other signals)",
       Input("Disk", "io_rate", "steam"),
       {"preload"},
       kR8En,
       kR8El,
       true},
      {"memory with a utilisation metric falls back to the CPU text",
       Input("Memory", "utilization_percent", "x"),
       {},
       kCpuEn,
       kCpuEl,
       false},
      {"memory", Input("Memory", "usage_percent", ""), {}, kMemEn, kMemEl, false},
      {"graphics", Input("GPU", "temperature", ""), {}, kGpuEn, kGpuEl, false},
      {"disk by its metric", Input("System", "disk_io", ""), {}, kDiskEn, kDiskEl, false},
      {"network", Input("Network", "download_mbps", ""), {}, kNetEn, kNetEl, false},
      {"anything else", Input("System", "anomaly_score", ""), {}, kOtherEn, kOtherEl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetSolutionText(c.input, c.codes, ExplanationLanguage::English), c.en);
    EXPECT_EQ(GetSolutionText(c.input, c.codes, ExplanationLanguage::Greek), c.el);
    // Returns a pair of empty texts when no rule fits, and that is how a rule's text is told from
    // a fallback here. Both languages must be filled or empty together.
    const auto [en, el] = MatchSolutionRule(c.input, c.codes);
    EXPECT_EQ(!en.empty(), c.rule);
    EXPECT_EQ(!el.empty(), c.rule);
    const std::string action = BuildRecommendedAction(c.input, c.codes);
    // Only the beginning of each language's part is compared, because for a load the action may go
    // on with a sentence naming the process.
    EXPECT_EQ(action.rfind(std::string("EN: ") + c.en, 0), 0u) << action;
    EXPECT_NE(action.find(std::string("\nEL: ") + c.el), std::string::npos) << action;
  }
  // Adding or removing a rule changes this count. It is a reminder to give the new rule its texts
  // and a case in the table above.
  EXPECT_EQ(SolutionRules().size(), 8u);
}

// The three English lines come first, then the same three in Greek, and the evidence last. The
// order and the newlines are compared exactly.
TEST(EventExplanationTest, ExplanationJoinsSixLinesAndTheEvidence) {
  const ExplanationInput input = Input("CPU", "cpu_usage", "chrome.exe", "CHE_BottleneckAnalyzer");
  const std::string expected_lines = std::string("Effect: CPU load is 91.23 % (threshold ~85.00 %).\n") +
                                     "Cause: likely driven by process 'chrome.exe'.\n" + kCpuEn + "\n" +
                                     "Αποτέλεσμα: φόρτος CPU είναι 91.23 % (Όριο ~85.00 %).\n" +
                                     "Αιτία: πιθανόν από τη διεργασία 'chrome.exe'.\n" + kCpuEl;
  // Empty evidence adds nothing, not even a newline at the end. The solution lines are the plain
  // texts: the advice to limit or end chrome.exe belongs to the recommended action only.
  EXPECT_EQ(BuildExplanation(input, "", {"cpu_high"}), expected_lines);
  // The evidence is added as it stands after one newline, and its own line breaks are kept.
  EXPECT_EQ(BuildExplanation(input, "Load 91%\nfor 5 min", {"cpu_high"}), expected_lines + "\nLoad 91%\nfor 5 min");
  const std::string action = BuildRecommendedAction(input, {"cpu_high"});
  // The action names the process here, but in the same line as the text, so the one newline is
  // still the break between the two languages.
  EXPECT_EQ(std::count(action.begin(), action.end(), '\n'), 1);
}

// A known metric gets a name in words, and different metrics may share one: utilization_percent
// and memory_usage both read "Memory use". An unknown one, such as fan_speed, keeps its own words
// with the underscore turned into a space, in the Greek text as well.
TEST(EventExplanationTest, MetricsByTheirReadersNames) {
  struct Case {
    const char* type;
    const char* metric;
    const char* units;
    double value;
    double reference;
    const char* en;
    const char* el;
  };
  // Units are also made readable. C becomes °C, score is left out, and ratio turns into a
  // percentage for value and reference alike: 0.95 with a reference of 0.5 reads 95.00 % and
  // ~50.00 %. A device name in the type, as in "Disk sda", is kept in both languages.
  const Case cases[] = {
      {"CPU", "cpu_usage", "%", 99.861, 85, "Effect: CPU load is 99.86 % (threshold ~85.00 %).",
       "Αποτέλεσμα: φόρτος CPU είναι 99.86 % (Όριο ~85.00 %)."},
      {"Memory", "utilization_percent", "%", 93, 90, "Effect: Memory use is 93.00 % (threshold ~90.00 %).",
       "Αποτέλεσμα: χρήση μνήμης είναι 93.00 % (Όριο ~90.00 %)."},
      {"CPU", "same_load_hotter", "C", 9.5, 2,
       "Effect: CPU temperature rise at the same load is 9.50 °C (threshold ~2.00 °C).",
       "Αποτέλεσμα: άνοδος θερμοκρασίας CPU στο ίδιο φορτίο είναι 9.50 °C (Όριο ~2.00 °C)."},
      {"CPU", "failure_probability", "ratio", 0.95, 0.5, "Effect: CPU failure risk is 95.00 % (threshold ~50.00 %).",
       "Αποτέλεσμα: κίνδυνος βλάβης CPU είναι 95.00 % (Όριο ~50.00 %)."},
      // The bottleneck analysis's own metrics.
      {"Disk", "disk_pressure", "%", 98.322, 80, "Effect: Disk load is 98.32 % (threshold ~80.00 %).",
       "Αποτέλεσμα: φόρτος δίσκου είναι 98.32 % (Όριο ~80.00 %)."},
      {"Memory", "memory_usage", "%", 90, 85, "Effect: Memory use is 90.00 % (threshold ~85.00 %).",
       "Αποτέλεσμα: χρήση μνήμης είναι 90.00 % (Όριο ~85.00 %)."},
      {"GPU", "gpu_usage", "%", 95, 90, "Effect: GPU load is 95.00 % (threshold ~90.00 %).",
       "Αποτέλεσμα: φόρτος GPU είναι 95.00 % (Όριο ~90.00 %)."},
      {"Network", "nic_util", "%", 85, 80, "Effect: Network load is 85.00 % (threshold ~80.00 %).",
       "Αποτέλεσμα: φόρτος δικτύου είναι 85.00 % (Όριο ~80.00 %)."},
      {"Disk sda", "disk_write_rate", "MB/s", 2048, 0, "Effect: Disk sda write rate is 2048.00 MB/s.",
       "Αποτέλεσμα: ρυθμός εγγραφής δίσκου sda είναι 2048.00 MB/s."},
      {"System", "anomaly_score", "score", 0.9, 0.5, "Effect: System anomaly score is 0.90 (threshold ~0.50).",
       "Αποτέλεσμα: βαθμός ανωμαλίας συστήματος είναι 0.90 (Όριο ~0.50)."},
      {"GPU", "fan_speed", "rpm", 1200, 0, "Effect: GPU fan speed is 1200.00 rpm.",
       "Αποτέλεσμα: fan speed GPU είναι 1200.00 rpm."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metric);
    // Replaces the helper's units, value and reference below. The cause is left empty because only
    // the effect lines are compared.
    ExplanationInput input = Input(c.type, c.metric, "");
    input.units = c.units;
    input.value = c.value;
    input.reference = c.reference;
    EXPECT_EQ(BuildEffectTextEn(input), c.en);
    EXPECT_EQ(BuildEffectTextEl(input), c.el);
  }
}

// Advice about heat and advice about load must not mix: heat gets steps for cooling and names no
// process, while a load gets its usual text and the process to limit.
TEST(EventExplanationTest, HeatGetsCoolingAdviceAndALoadNamesItsProcess) {
  // An idle processor at 95 degrees: no frame-rate cap, whatever the component's resource.
  ExplanationInput hot = Input("CPU", "temperature", "stress-ng");
  hot.units = "C";
  // Three ways for heat to show itself: the temperature metric, the rise at the same load, and a
  // plain load metric whose reason code speaks of heat.
  for (const ExplanationInput& input : {hot, Input("CPU", "same_load_hotter", ""), Input("CPU", "cpu_usage", "")}) {
    // Only the load metric needs a code. The other two must be recognised by the metric name
    // alone, so they are given none.
    const std::vector<std::string> codes =
        input.metric_name == "cpu_usage" ? std::vector<std::string>{"thermal_rise"} : std::vector<std::string>{};
    const std::string action = BuildRecommendedAction(input, codes);
    SCOPED_TRACE(action);
    EXPECT_EQ(action.find("FPS"), std::string::npos);
    EXPECT_NE(action.find("EN: Possible solution: Check that the fans turn"), std::string::npos);
    EXPECT_NE(action.find("EL: Πιθανή λύση: Ελέγξτε ότι οι ανεμιστήρες"), std::string::npos);
    EXPECT_EQ(action.find("stress-ng"), std::string::npos);  // heat is not ended with a process
  }
  // A graphics card keeps its own cooling text.
  EXPECT_EQ(GetSolutionText(Input("GPU", "temperature", ""), {}, ExplanationLanguage::English), kGpuEn);

  // A load names the process to limit or end, in both languages, once each.
  const std::string action = BuildRecommendedAction(Input("CPU", "cpu_usage", "stress-ng"), {"cpu_high"});
  // The whole text is compared, so a second mention of the process or a sentence in only one
  // language would fail. The process sentence follows the solution on the same line, in each
  // language's own part.
  EXPECT_EQ(action, std::string("EN: ") + kCpuEn + " Limit or end the process 'stress-ng' if you do not need it now." +
                        "\nEL: " + kCpuEl +
                        " Περιορίστε ή τερματίστε τη διεργασία 'stress-ng' αν δεν τη χρειάζεστε τώρα.");
  // Never this system's own program, never a part's failure risk.
  EXPECT_EQ(BuildRecommendedAction(Input("CPU", "cpu_usage", "vantorix-service"), {}),
            std::string("EN: ") + kCpuEn + "\nEL: " + kCpuEl);
  // Stopping dd would not lower the risk that the disk fails, so the process is left out even
  // though the input names it.
  EXPECT_EQ(BuildRecommendedAction(Input("Disk", "failure_probability", "dd"), {}).find("'dd'"), std::string::npos);
}

// Fixes the edge cases on which the rule conditions rest. An empty keyword list matches nothing,
// whereas a list holding an empty keyword matches every text, even an empty one.
TEST(EventExplanationTest, KeywordContainment) {
  EXPECT_TRUE(ContainsAnyKeyword("steam.exe", {"epic", "steam"}));
  EXPECT_FALSE(ContainsAnyKeyword("steam.exe", {}));
  EXPECT_TRUE(ContainsAnyKeyword("anything", {""}));
  EXPECT_TRUE(ContainsAnyKeyword("", {""}));
  // Callers must lower the text first. The table above expects Steam.exe and CPU_HIGH to match, so
  // that conversion has to happen before this function is reached.
  EXPECT_FALSE(ContainsAnyKeyword("Steam", {"steam"}));  // bytes, not case-folded
}

}  // namespace
}  // namespace Vantorix::CHE
