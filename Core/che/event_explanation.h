#pragma once
// The plain-language texts of an early warning or alarm, in English and
// Greek: what was measured against what (effect), which process or detector
// is behind it (cause), and a possible solution chosen from a fixed table of
// solution rules keyed by process names, reason codes and metric names, with
// a generic text per resource as fallback.
//
// Every function is pure: it reads only its arguments and the constant rule
// table, so any thread may call them at once. Texts are UTF-8, English first;
// the Greek texts are kept byte for byte. Case folding is ASCII only (the C
// library's tolower in the C locale); substring tests compare bytes.

#include <string>
#include <utility>
#include <vector>

namespace Vantorix::CHE {

// What the texts are built from: the proposal's figures and the process
// thought to cause them.
struct ExplanationInput {
  std::string component_type;  // "CPU", "Memory", "GPU", "Disk", "System" ...
  std::string metric_name;     // "cpu_usage", "failure_probability" ...
  std::string units;           // of value and reference; may be empty
  double value = 0.0;
  double reference = 0.0;  // 0 or less: none
  // The reference is what the machine usually holds, not a limit.
  bool reference_is_usual = false;
  std::string cause_process;  // may be empty
  std::string source;         // producer tag; may be empty
};
// The HTTP decision-records route knows the record by this name.
using ExplanationContext = ExplanationInput;

struct SolutionRule {
  std::vector<std::string> process_keywords;  // lower case
  std::vector<std::string> signal_keywords;   // lower case
  std::vector<std::string> metric_keywords;   // lower case
  std::string solution_en;
  std::string solution_el;
};

enum class ExplanationLanguage : int { English = 0, Greek = 1 };

// The eight rules, in the order they are tried.
const std::vector<SolutionRule>& SolutionRules();

// The six lines effect, cause and solution in English, then in Greek, joined
// by "\n"; then "\n" and the evidence when there is evidence.
std::string BuildExplanation(const ExplanationInput& input, const std::string& evidence,
                             const std::vector<std::string>& reason_codes);
// "EN: " + English solution + "\n" + "EL: " + Greek solution; each followed
// by which process to limit or end when the finding is a load with a named
// cause (not heat, not a part's failure risk, never this system's own).
std::string BuildRecommendedAction(const ExplanationInput& input, const std::vector<std::string>& reason_codes);

// "Effect: CPU load is 91.23 % (threshold ~85.00 %)." and its Greek form: the
// metric by its reader's name, the figures with their units (metric_labels.h).
std::string BuildEffectTextEn(const ExplanationInput& input);
std::string BuildEffectTextEl(const ExplanationInput& input);
// The cause process unless it is one of this system's own programs, else the
// source, else "under investigation".
std::string BuildCauseTextEn(const ExplanationInput& input);
std::string BuildCauseTextEl(const ExplanationInput& input);
// The first matching rule's text of the language, else the fallback of the
// finding: cooling advice for heat (a temperature metric or a thermal reason
// code; a graphics card keeps its own, cooling, text), else the resource's.
std::string GetSolutionText(const ExplanationInput& input, const std::vector<std::string>& reason_codes,
                            ExplanationLanguage language);
// The English and Greek texts of the first matching rule; both empty when
// none matches.
std::pair<std::string, std::string> MatchSolutionRule(const ExplanationInput& input,
                                                      const std::vector<std::string>& reason_codes);
// True when text contains one of the keywords; an empty keyword is contained
// in every text.
bool ContainsAnyKeyword(const std::string& text, const std::vector<std::string>& keywords);

// True when the process name is one of this system's own programs: the
// Windows names (substring, as "...\VantorixService.exe") and the Linux
// programs (vantorix-service, VantorixLHMService, VantorixUpdater,
// vantorix-sc), lower-cased, with or without a trailing ".exe" or a folder.
bool IsOwnProcessName(const std::string& process_name);

}  // namespace Vantorix::CHE
