#pragma once
// One alert as it travels between the database, the decision manager and the
// HTTP API. The three enumerations are stored as their texts.

#include <cstdint>
#include <string>
#include <vector>

namespace Vantorix::Database {

enum class AlertType : int { Threshold = 0, Anomaly = 1, Prediction = 2, Degradation = 3 };
enum class AlertSeverity : int { Info = 0, Warning = 1, Critical = 2, Emergency = 3 };
enum class AlertStatus : int { Active = 0, Acknowledged = 1, Resolved = 2, Suppressed = 3 };

// Texts as stored; a value outside 0..3 gives the text of 0.
std::string AlertTypeText(AlertType type);
std::string AlertSeverityText(AlertSeverity severity);
std::string AlertStatusText(AlertStatus status);
// A text outside the list gives 0.
AlertType AlertTypeFromText(const std::string& text);
AlertSeverity AlertSeverityFromText(const std::string& text);
AlertStatus AlertStatusFromText(const std::string& text);

// The markers that join description, why-important and how-to-fix in the
// stored description column.
inline constexpr const char* kWhyMattersMarker = "\n\nWhy this matters:\n";
inline constexpr const char* kHowToFixMarker = "\n\nHow to fix:\n";

struct Alert {
  std::string alert_id;
  std::int64_t timestamp = 0;
  std::string component_type;
  std::string component_id;
  AlertType alert_type = AlertType::Threshold;
  AlertSeverity severity = AlertSeverity::Info;
  std::string title;
  std::string description;
  std::string technical_details;
  double current_value = 0.0;
  double baseline_value = 0.0;
  double threshold_value = 0.0;
  double deviation_sigma = 0.0;
  double failure_probability = 0.0;
  double time_to_failure_hours = 0.0;
  double confidence_score = 0.0;
  std::string ml_model_version;
  std::string why_important;  // not stored: part of description when read back
  std::string how_to_fix;     // not stored: part of description when read back
  std::string recommended_action;
  std::string kb_article_url;
  std::vector<std::string> system_links;    // not stored
  std::vector<std::string> external_links;  // not stored
  std::string tier = "alarm";
  std::string proposal_key;
  double decision_confidence = 0.0;
  std::int64_t cooling_until = 0;
  std::vector<std::string> reason_codes;
  std::string source;
  AlertStatus status = AlertStatus::Active;
  std::int64_t acknowledged_at = 0;
  std::string acknowledged_by;
  std::int64_t resolved_at = 0;
  std::string resolution_notes;
  std::int64_t suppressed_until = 0;
  std::string parent_alert_id;
  std::vector<std::string> related_alerts;
};

}  // namespace Vantorix::Database
