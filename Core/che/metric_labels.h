#pragma once
// The reader's words for what the engine measures: a metric key such as
// "cpu_usage" or "same_load_hotter" of a component becomes "CPU load" or
// "CPU temperature rise at the same load" in English and its Greek form, and
// a figure with its unit as a reader writes it (degrees as "°C", a ratio as
// a percentage). Pure functions of their arguments.

#include <string>

namespace Vantorix::CHE {

struct MetricLabel {
  std::string en;
  std::string el;
};

// The metric's name with the component's, in both languages. An unknown key
// is shown with blanks for its underscores.
MetricLabel LabelOfMetric(const std::string& component_type, const std::string& metric_name);

// The figure as shown next to the label: two decimals, then a blank and the
// unit when there is one to show ("99.86 %", "95.00 °C", "0.90").
std::string ReadableFigure(double value, const std::string& units);

// True when the metric is about heat: a temperature, a thermal rise.
bool IsThermalMetric(const std::string& metric_name);

}  // namespace Vantorix::CHE
