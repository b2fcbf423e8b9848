/*
 * Turns a component and a metric key into an English and a Greek label, and a figure into text
 * with its unit. LabelOfMetric lowercases the key and tries a chain of tests in which the first
 * match wins, then falls back on the key's own words. English puts the component before the noun;
 * Greek puts it after, in the form ComponentEl gives. No state is kept between calls.
 */
#include "Core/che/metric_labels.h"

#include <cmath>
#include <string_view>

#include "Core/shared-utils/config_text.h"
#include "Core/shared-utils/json_writer.h"

namespace Vantorix::CHE {
namespace {

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The component as Greek writes it after a noun (genitive): the first word
// translated, the rest (an instance name) kept.
std::string ComponentEl(const std::string& component_type) {
  struct Word {
    const char* en;
    const char* el;
  };
  static constexpr Word kWords[] = {
      {"memory", "μνήμης"},     {"disk", "δίσκου"},        {"network", "δικτύου"},
      {"system", "συστήματος"}, {"process", "διεργασίας"}, {"battery", "μπαταρίας"},
  };
  // "Disk C:" splits into "disk" and " C:" and becomes "δίσκου C:"; the rest keeps its leading
  // blank. Without a blank, substr takes the whole name.
  const std::size_t blank = component_type.find(' ');
  const std::string first = ToLowerAscii(component_type.substr(0, blank));
  const std::string rest = blank == std::string::npos ? std::string() : component_type.substr(blank);
  for (const Word& word : kWords) {
    if (first == word.en) return word.el + rest;
  }
  // Names outside the table, such as "CPU", stay as they were, with their original case.
  return component_type;
}

// Expects a lowercased key and compares it whole, so a longer key that merely contains "usage" is
// not a load.
bool IsLoadMetric(const std::string& m) {
  // The feed's names and the bottleneck analysis's own (memory_usage,
  // gpu_usage, nic_util).
  for (const char* key : {"cpu_usage", "memory_usage", "gpu_usage", "nic_util", "utilization_percent", "utilization",
                          "usage", "usage_percent", "load_percent", "cpu_percent"}) {
    if (m == key) return true;
  }
  return false;
}

std::string Words(const std::string& key) {
  std::string words = key;
  for (char& c : words) {
    if (c == '_') c = ' ';
  }
  return words;
}

// Two decimals in fixed notation, C locale; a non-finite figure as printf
// writes it.
std::string Fixed2(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return JsonNumberFixed(value, 2);
}

}  // namespace

bool IsThermalMetric(const std::string& metric_name) {
  const std::string m = ToLowerAscii(metric_name);
  // "hotter" is needed for same_load_hotter, which contains neither of the other two parts.
  return Has(m, "temp") || Has(m, "thermal") || Has(m, "hotter");
}

MetricLabel LabelOfMetric(const std::string& component_type, const std::string& metric_name) {
  const std::string& c = component_type;
  const std::string el = ComponentEl(component_type);
  const std::string m = ToLowerAscii(metric_name);
  if (IsLoadMetric(m)) {
    // The noun already names the component here, so it is not repeated. A memory component with an
    // instance name takes the general form below.
    if (ToLowerAscii(c) == "memory") return {"Memory use", "χρήση μνήμης"};
    return {c + " load", "φόρτος " + el};
  }
  if (m == "same_load_hotter") {
    return {c + " temperature rise at the same load", "άνοδος θερμοκρασίας " + el + " στο ίδιο φορτίο"};
  }
  if (Has(m, "temp")) return {c + " temperature", "θερμοκρασία " + el};
  if (m == "failure_probability") return {c + " failure risk", "κίνδυνος βλάβης " + el};
  if (m == "memory_mb") return {c + " memory use", "χρήση μνήμης " + el};
  if (m == "disk_io_rate") return {c + " transfer rate", "ρυθμός μεταφοράς " + el};
  if (m == "disk_read_rate") return {c + " read rate", "ρυθμός ανάγνωσης " + el};
  if (m == "disk_write_rate") return {c + " write rate", "ρυθμός εγγραφής " + el};
  if (m == "network_in_rate") return {c + " receive rate", "ρυθμός λήψης " + el};
  if (m == "network_out_rate") return {c + " send rate", "ρυθμός αποστολής " + el};
  // The bottleneck analysis judges a disk by its load: the larger of its
  // busy share and its queue's share of a saturated one.
  if (m == "disk_pressure") return {c + " load", "φόρτος " + el};
  if (m == "active_time_percent") return {c + " busy time", "χρόνος απασχόλησης " + el};
  if (m == "average_queue_length") return {c + " mean queue length", "μέσο μήκος ουράς " + el};
  if (m == "queue_length") return {c + " queue length", "μήκος ουράς " + el};
  if (m == "response_time") return {c + " response time", "χρόνος απόκρισης " + el};
  if (m == "anomaly_score") return {c + " anomaly score", "βαθμός ανωμαλίας " + el};
  // Uses the key as given, not its lowercased copy, so its capitals survive: "Disk" with
  // "Free_Space" gives "Disk Free Space" and "Free Space δίσκου".
  return {c + " " + Words(metric_name), Words(metric_name) + " " + el};
}

std::string ReadableFigure(double value, const std::string& units) {
  // Only "ratio" is multiplied: 0.9986 becomes "99.86 %", while 45 with the unit "%" is already a
  // percentage and becomes "45.00 %".
  if (units == "ratio") return Fixed2(value * 100.0) + " %";
  if (units == "C") return Fixed2(value) + " °C";
  if (units.empty() || units == "score") return Fixed2(value);
  return Fixed2(value) + " " + units;
}

}  // namespace Vantorix::CHE
