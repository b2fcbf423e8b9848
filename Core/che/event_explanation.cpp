/*
 * Turns one measured finding into bilingual text: what was measured, what is probably behind it
 * and what the user can do. BuildExplanation and BuildRecommendedAction are the assembling
 * functions, and both take their advice from GetSolutionText. That function tries the ordered rule
 * table through MatchSolutionRule first, and when no rule fits it lets CategoryOf pick a generic
 * text. The name checks on this system's own programs keep the texts from blaming or offering to
 * end them. The only shared state is tables built once and then read, so calls need no particular
 * order.
 */
#include "Core/che/event_explanation.h"

#include <string_view>

#include "Core/che/metric_labels.h"
#include "Core/shared-utils/config_text.h"
#include "Core/shared-utils/process_name.h"
#include "Platform/ascii_text.h"

namespace Vantorix::CHE {
namespace {

using vantorix::platform::Contains;

// The fallback texts by resource, in the order the categories are tested.
struct Fallback {
  const char* en;
  const char* el;
};
// The values are indices into kFallbacks, so both lists must keep the same order: kOther is 5 and
// picks the sixth entry. A new category needs its text at the same position, and nothing at
// compile time checks that the two agree.
enum FallbackCategory { kCpu = 0, kMemory, kGpu, kDisk, kNetwork, kOther, kThermal, kCpuGame };
constexpr Fallback kFallbacks[] = {
    // CPU
    {"Possible solution: Limit heavy background apps; review scheduled scans.",
     "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ελέγξτε προγραμματισμένες σαρώσεις."},
    // memory
    {"Possible solution: Close memory-heavy apps; disable unneeded add-ins; consider adding RAM.",
     "Πιθανή λύση: Κλείστε εφαρμογές με υψηλή κατανάλωση μνήμης· απενεργοποιήστε περιττά add-ins· εξετάστε αναβάθμιση "
     "RAM."},
    // GPU
    {"Possible solution: Raise fan curve; clean dust; update drivers; reduce power/FPS; improve airflow.",
     "Πιθανή λύση: Αυξήστε την καμπύλη ανεμιστήρα· καθαρίστε σκόνη· ενημερώστε drivers· μειώστε power/FPS· βελτιώστε "
     "ροή αέρα."},
    // disk
    {"Possible solution: Schedule backups/AV scans off-hours; throttle I/O; ensure free space & TRIM.",
     "Πιθανή λύση: Προγραμματίστε backup/σάρωση εκτός ωραρίου· περιορίστε I/O· εξασφαλίστε ελεύθερο χώρο & TRIM."},
    // network
    {"Possible solution: Limit large transfers; enable QoS/bandwidth caps; schedule off-hours.",
     "Πιθανή λύση: Περιορίστε μεγάλες μεταφορές· ενεργοποιήστε QoS/όρια εύρους· προγραμματίστε εκτός ωραρίου."},
    // other
    {"Possible solution: Monitor recurrence; inspect top processes; verify cooling and power settings.",
     "Πιθανή λύση: Παρακολουθήστε επανεμφάνιση· ελέγξτε κορυφαίες διεργασίες· επαληθεύστε ψύξη και τροφοδοσία."},
    // heat
    {"Possible solution: Check that the fans turn and the vents are free of dust; renew the thermal paste if the "
     "temperature stays high at light load; check the cooling and power settings.",
     "Πιθανή λύση: Ελέγξτε ότι οι ανεμιστήρες γυρίζουν και οι αεραγωγοί είναι καθαροί από σκόνη· ανανεώστε τη "
     "θερμοαγώγιμη πάστα αν η θερμοκρασία μένει υψηλή σε χαμηλό φορτίο· ελέγξτε τις ρυθμίσεις ψύξης και "
     "τροφοδοσίας."},
    // CPU, a game running: a frame-rate cap is advice only a game can take
    {"Possible solution: Limit heavy background apps; enable FPS cap/VSync; review scheduled scans.",
     "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ενεργοποιήστε FPS cap/VSync· ελέγξτε προγραμματισμένες "
     "σαρώσεις."},
};

// The games and their launchers the game rule knows.
const std::vector<std::string>& GameProcessKeywords() {
  // Matched as substrings of a lower-cased process name, so "game" also finds "mygame.exe".
  // Entries must be lower case and not empty, since an empty one would match every process. The
  // list serves both the game rule in SolutionRules and the choice between kCpu and kCpuGame.
  static const std::vector<std::string> keywords = {"steam",    "epic", "battle.net", "valorant",
                                                    "fortnite", "csgo", "dota",       "game"};
  return keywords;
}

// The metric by its reader's name and the figures with their units as a
// reader writes them.
std::string EffectText(const std::string& label, const ExplanationInput& input, const char* effect, const char* is,
                       const char* threshold, const char* usual) {
  std::string text = effect + label + is + ReadableFigure(input.value, input.units);
  // A reference of 0 or less means there is none, and the bracket is left out: "Effect: CPU load
  // is 91.23 %." A NaN reference fails the comparison too and is left out in the same way.
  if (input.reference > 0) {
    // The opening bracket comes with the caller's phrase and is closed here, so a new phrase must
    // bring its own " (".
    text += (input.reference_is_usual ? usual : threshold) + ReadableFigure(input.reference, input.units) + ")";
  }
  text += ".";
  return text;
}

// Heat is answered with cooling advice whatever the component (the
// graphics text is cooling advice already).
bool IsThermal(const ExplanationInput& input, const std::vector<std::string>& reason_codes) {
  if (IsThermalMetric(input.metric_name)) return true;
  for (const std::string& code : reason_codes) {
    // A reason code counts wherever the word stands in it and in whatever case, so
    // "CPU_THERMAL_LIMIT" is enough to make the finding one of heat.
    if (ToLowerAscii(code).find("thermal") != std::string::npos) return true;
  }
  return false;
}

// The first test that fits wins, so the order decides findings that fit several. A CPU finding
// with a thermal reason code becomes kThermal only because heat is asked about before the "cpu"
// test, which it would also pass.
FallbackCategory CategoryOf(const ExplanationInput& input, const std::vector<std::string>& reason_codes) {
  const std::string a = ToLowerAscii(input.component_type);
  const std::string m = ToLowerAscii(input.metric_name);
  if (!Contains(a, "gpu") && IsThermal(input, reason_codes)) return kThermal;
  if (Contains(a, "cpu") || Contains(m, "cpu") || Contains(m, "util")) {
    // An empty cause process contains no keyword and so gives kCpu; the frame-rate advice needs a
    // named game.
    return ContainsAnyKeyword(ToLowerAscii(input.cause_process), GameProcessKeywords()) ? kCpuGame : kCpu;
  }
  if (Contains(a, "memory") || Contains(m, "mem")) return kMemory;
  if (Contains(a, "gpu")) return kGpu;
  if (Contains(a, "disk") || Contains(m, "io")) return kDisk;
  if (Contains(a, "network")) return kNetwork;
  // Reached, for example, by a "System" finding on "failure_probability" that is not thermal, as
  // neither name contains a tested word.
  return kOther;
}

}  // namespace

// Order matters where rules share processes. For "chrome.exe" on "memory_usage", the first rule
// knows the process but finds no video word in the metric, so the later browser memory rule
// answers. "steam" likewise stands in both the game rule and the launcher rule. Keywords must be
// lower case, because the texts they are compared with are folded and the keywords are not.
const std::vector<SolutionRule>& SolutionRules() {
  // Built on the first call, with concurrent first callers waiting for it, and alive until the
  // program ends, so the returned reference may be kept. The game rule takes its own copy of the
  // shared game keywords.
  static const std::vector<SolutionRule> rules = {
      {{"vlc", "mpv", "potplayer", "chrome", "edge", "firefox", "netflix"},
       {"video", "decoder", "stream", "video_engine"},
       {"video", "video_engine"},
       "Possible solution: Enable hardware acceleration; reduce resolution/bitrate; pause background downloads; update "
       "GPU drivers.",
       "Πιθανή λύση: Ενεργοποιήστε επιτάχυνση υλικού· μειώστε ανάλυση/bitrate· παύστε λήψεις στο παρασκήνιο· "
       "ενημερώστε drivers GPU."},
      {GameProcessKeywords(),
       {"gpu_high", "cpu_high", "thermal"},
       {"gpu", "util", "temperature"},
       "Possible solution: Enable VSync/FPS cap; lower graphics; increase fan curve; improve case airflow.",
       "Πιθανή λύση: Ενεργοποιήστε VSync/όριο FPS· χαμηλώστε γραφικά· αυξήστε καμπύλη ανεμιστήρα· βελτιώστε ροή αέρα "
       "κουτιού."},
      {{"backup", "veeam", "acronis", "onedrive", "dropbox", "googledrive", "msmpeng", "defender"},
       {"disk_write", "scan", "sync"},
       {"disk", "io", "write"},
       "Possible solution: Schedule backups/scans off-hours; throttle I/O; exclude large media folders if appropriate.",
       "Πιθανή λύση: Προγραμματίστε backup/σαρώσεις εκτός ωραρίου· περιορίστε I/O· εξαιρέστε μεγάλους φακέλους "
       "πολυμέσων όπου ενδείκνυται."},
      {{"excel", "winword", "powerpnt"},
       {"memory_spike", "disk_read"},
       {"memory", "read"},
       "Possible solution: Disable unnecessary add-ins; optimize file; consider more RAM if frequent.",
       "Πιθανή λύση: Απενεργοποιήστε περιττά add-ins· βελτιστοποιήστε το αρχείο· εξετάστε αναβάθμιση RAM αν είναι "
       "συχνό."},
      {{"msiexec", "setup", "setuphost", "windowsupdate", "wuau"},
       {"install", "update"},
       {"disk", "cpu"},
       "Possible solution: Allow installer/update to finish; avoid heavy tasks concurrently; schedule updates "
       "off-hours.",
       "Πιθανή λύση: Αφήστε την εγκατάσταση/ενημέρωση να ολοκληρωθεί· αποφύγετε βαριές εργασίες παράλληλα· "
       "προγραμματίστε ενημερώσεις εκτός ωραρίου."},
      {{"chrome", "edge", "firefox"},
       {"memory", "tabs"},
       {"memory"},
       "Possible solution: Close or suspend unused tabs; disable heavy extensions; restart browser to release memory.",
       "Πιθανή λύση: Κλείστε/παγώστε ανενεργές καρτέλες· απενεργοποιήστε βαριές επεκτάσεις· επανεκκινήστε τον browser "
       "για αποδέσμευση μνήμης."},
      {{"teams", "zoom", "webex", "meet", "skype"},
       {"camera", "microphone", "video", "video_engine", "network_upload"},
       {"network", "upload", "video"},
       "Possible solution: Lower call resolution/framerate; enable hardware acceleration; close background apps; use "
       "wired network where possible.",
       "Πιθανή λύση: Μειώστε ανάλυση/ρυθμό καρέ κλήσης· ενεργοποιήστε επιτάχυνση υλικού· κλείστε εφαρμογές στο "
       "παρασκήνιο· προτιμήστε ενσύρματο δίκτυο."},
      {{"steam", "epic", "battle.net", "origin", "uplay", "gog", "rockstar"},
       {"prefetch", "preload", "download", "cache", "disk_write"},
       {"network", "disk", "io"},
       "Possible solution: Pause pre-loading; limit launcher bandwidth; schedule downloads off-hours; avoid concurrent "
       "heavy tasks.",
       "Πιθανή λύση: Παύση pre-loading· περιορίστε το εύρος ζώνης του launcher· προγραμματίστε λήψεις εκτός ωραρίου· "
       "αποφύγετε παράλληλες βαριές εργασίες."},
  };
  return rules;
}

// Does no case folding itself, so callers pass text already in lower case. An empty list gives
// false, which is why MatchSolutionRule asks separately whether a rule's list is empty.
bool ContainsAnyKeyword(const std::string& text, const std::vector<std::string>& keywords) {
  for (const std::string& keyword : keywords) {
    if (Contains(text, keyword)) return true;
  }
  return false;
}

bool IsOwnProcessName(const std::string& process_name) {
  const std::string p = ToLowerAscii(process_name);
  // Searched as substrings, so a full Windows path matches without being taken apart. The ".exe"
  // is part of each name and keeps a mere folder called "vantorix" from matching.
  for (const char* name : {"vantorixservice.exe", "vantorix.exe", "vantorixlhmservice.exe", "vantorixupdater.exe"}) {
    if (Contains(p, name)) return true;
  }
  // The programs' own names, as the process monitor shows them on Linux: the
  // last part of a path, compared whole, with or without ".exe".
  const std::size_t slash = p.find_last_of("/\\");
  const std::string base = NormalizeProcessName(slash == std::string::npos ? p : p.substr(slash + 1));
  for (const char* name :
       {"vantorix-service", "vantorixlhmservice", "vantorixupdater", "vantorix-sc", "vantorixservice", "vantorix"}) {
    // Whole comparison is needed because "vantorix" is in this list: "/opt/vantorix/bin/helper" is
    // reduced to "helper" and is not taken for one of the system's own programs.
    if (base == name) return true;
  }
  return false;
}

std::string BuildEffectTextEn(const ExplanationInput& input) {
  // EffectText joins the phrases without separators, so their leading and trailing spaces are part
  // of the sentence. The last two are the limit wording and the usual-value wording, in that
  // order; swapped, a normal level would be presented as a limit.
  return EffectText(LabelOfMetric(input.component_type, input.metric_name).en, input, "Effect: ", " is ",
                    " (threshold ~", " (usual up to ~");
}

std::string BuildEffectTextEl(const ExplanationInput& input) {
  return EffectText(LabelOfMetric(input.component_type, input.metric_name).el, input, "Αποτέλεσμα: ", " είναι ",
                    " (Όριο ~", " (συνήθως έως ~");
}

std::string BuildCauseTextEn(const ExplanationInput& input) {
  // One of the system's own programs is passed over as if no process were named. With cause
  // "VantorixService.exe" and source "CHE_FailurePredictor" the text is "Cause: detected by
  // CHE_FailurePredictor."
  if (!input.cause_process.empty() && !IsOwnProcessName(input.cause_process)) {
    return "Cause: likely driven by process '" + input.cause_process + "'.";
  }
  if (!input.source.empty()) return "Cause: detected by " + input.source + ".";
  return "Cause: under investigation.";
}

std::string BuildCauseTextEl(const ExplanationInput& input) {
  // The conditions must stay the same as in BuildCauseTextEn, because BuildExplanation prints both
  // texts and they would otherwise name different causes.
  if (!input.cause_process.empty() && !IsOwnProcessName(input.cause_process)) {
    return "Αιτία: πιθανόν από τη διεργασία '" + input.cause_process + "'.";
  }
  if (!input.source.empty()) return "Αιτία: ανιχνεύθηκε από " + input.source + ".";
  return "Αιτία: υπό διερεύνηση.";
}

// A rule must pass three gates, process, signal and metric, and the first rule in table order to
// pass them all is taken. An empty keyword list in a rule opens its gate.
std::pair<std::string, std::string> MatchSolutionRule(const ExplanationInput& input,
                                                      const std::vector<std::string>& reason_codes) {
  const std::string p = ToLowerAscii(input.cause_process);
  // Joining both names lets one search cover them: "GPU" and "gpu_load" become "gpu:gpu_load". No
  // metric keyword contains a colon, so none can match across the join.
  const std::string k = ToLowerAscii(input.component_type + ":" + input.metric_name);
  std::vector<std::string> codes;
  codes.reserve(reason_codes.size());
  for (const std::string& code : reason_codes) codes.push_back(ToLowerAscii(code));

  for (const SolutionRule& rule : SolutionRules()) {
    // Every rule in the table names processes, so a finding without a cause process matches none
    // and gets a fallback text.
    if (!rule.process_keywords.empty() && !ContainsAnyKeyword(p, rule.process_keywords)) continue;
    // A finding without reason codes passes this gate and is judged by process and metric alone.
    // Once there are codes, at least one must contain a signal keyword.
    bool signal = rule.signal_keywords.empty() || codes.empty();
    for (std::size_t i = 0; !signal && i < codes.size(); ++i)
      signal = ContainsAnyKeyword(codes[i], rule.signal_keywords);
    if (!signal) continue;
    if (!rule.metric_keywords.empty() && !ContainsAnyKeyword(k, rule.metric_keywords)) continue;
    return {rule.solution_en, rule.solution_el};
  }
  return {};
}

std::string GetSolutionText(const ExplanationInput& input, const std::vector<std::string>& reason_codes,
                            ExplanationLanguage language) {
  const bool greek = language == ExplanationLanguage::Greek;
  auto [en, el] = MatchSolutionRule(input, reason_codes);
  // A rule counts only when it has both texts, so the two languages cannot draw on different
  // sources, one from the rule and the other from the fallback.
  if (!en.empty() && !el.empty()) return greek ? el : en;
  const Fallback& fallback = kFallbacks[CategoryOf(input, reason_codes)];
  return greek ? fallback.el : fallback.en;
}

std::string BuildExplanation(const ExplanationInput& input, const std::string& evidence,
                             const std::vector<std::string>& reason_codes) {
  std::string text = BuildEffectTextEn(input);
  text += "\n" + BuildCauseTextEn(input);
  // The match is worked out afresh for each language; the same input gives the same rule or
  // category, so the English and Greek advice correspond.
  text += "\n" + GetSolutionText(input, reason_codes, ExplanationLanguage::English);
  text += "\n" + BuildEffectTextEl(input);
  text += "\n" + BuildCauseTextEl(input);
  text += "\n" + GetSolutionText(input, reason_codes, ExplanationLanguage::Greek);
  // Evidence goes last and unchanged, and may itself span several lines. Without it the text ends
  // with no trailing line break.
  if (!evidence.empty()) text += "\n" + evidence;
  return text;
}

std::string BuildRecommendedAction(const ExplanationInput& input, const std::vector<std::string>& reason_codes) {
  std::string en = GetSolutionText(input, reason_codes, ExplanationLanguage::English);
  std::string el = GetSolutionText(input, reason_codes, ExplanationLanguage::Greek);
  // A load has a process behind it, which the user can limit or end; heat
  // or wear of the part itself has not.
  if (!input.cause_process.empty() && !IsOwnProcessName(input.cause_process) && !IsThermal(input, reason_codes) &&
      ToLowerAscii(input.metric_name) != "failure_probability") {
    // Heat is excluded here for graphics cards as well, unlike in CategoryOf. For "chrome.exe" on
    // "cpu_usage" without reason codes, this sentence follows the CPU fallback; a thermal code
    // would switch to the cooling text and drop it. The name keeps its original spelling, and the
    // leading space separates it from the solution's full stop.
    en += " Limit or end the process '" + input.cause_process + "' if you do not need it now.";
    el += " Περιορίστε ή τερματίστε τη διεργασία '" + input.cause_process + "' αν δεν τη χρειάζεστε τώρα.";
  }
  return "EN: " + en + "\n" + "EL: " + el;
}

}  // namespace Vantorix::CHE
