#pragma once
// The health-prediction document of the user interface: the engine's
// learning state as the prediction enhancer presents it, its predictive
// alerts, a health rating derived from them and the inventory's component
// names.
//
// The document builder is a pure function of its inputs; the retriever
// around it gathers them from the running service and the enhancer. Every
// text is escaped and a non-finite number is written as null, so the
// document always parses.
//
// Thread safety: both may run on any number of threads at once; they keep no
// state of their own.

#include <cstdint>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/prediction_enhancer.h"
#include "proto/messages_fwd.h"

namespace Vantorix {

using PredictiveAlert = Bridge::PredictionEnhancer::PredictiveAlert;

// "Checking" for no alerts while learning, "Good" for none otherwise; else
// the band of (1 - weighted risk) x 100: from 90 "Good", from 75
// "Monitoring", from 50 "Warning", below "Critical". Each weighted type
// counts its highest risk, except the disks, which count their mean.
std::string RateSystemHealth(bool learning, const std::vector<PredictiveAlert>& alerts);
// The band of a score.
const char* HealthBand(double score);

// The whole document, in its fixed key order.
std::string BuildHealthPredictionsJson(const vantorix::HardwareInventory& inventory, bool learning,
                                       std::int32_t seconds_until_ready, const Bridge::LearningStageInfo& stage,
                                       const std::vector<PredictiveAlert>& alerts);

// The bridge's health-predictions retriever over the service's GrpcServer;
// {"error":"gRPC server not available"} without one.
std::string GetHealthPredictionsJson();

}  // namespace Vantorix
