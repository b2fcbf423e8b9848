#pragma once
// The engine's status views read from one engine: what the service's view
// members answer for the process's engine, and what tests and benchmarks
// answer for an engine of their own.
//
// Each view reads the engine anew and keeps nothing. A standard exception
// becomes {"error":<text>}; the summary answers {} for any other. A missing
// engine component or a failing sub-read gives its default figures.

#include <string>

#include "Core/che/che_engine.h"

namespace vantorix::service {

std::string CheLearningProgressView(Vantorix::CHE::CHEEngine& engine);
std::string CheStatisticsView(Vantorix::CHE::CHEEngine& engine);
std::string CheStatusView(Vantorix::CHE::CHEEngine& engine);
std::string CheEnsembleView(Vantorix::CHE::CHEEngine& engine);
std::string CheFeedbackView(Vantorix::CHE::CHEEngine& engine);
std::string CheThresholdsView(Vantorix::CHE::CHEEngine& engine);
std::string CheSummaryView(Vantorix::CHE::CHEEngine& engine);

}  // namespace vantorix::service
