// The engine's view of the periodic runs' series (run_series.h), on its clock.

#include "Core/che/che_engine.h"

namespace Vantorix::CHE {

std::int32_t CHEEngine::RunSeriesSeconds(const std::string& key, bool found) {
  return run_series_.Seconds(key, found, clock_.SteadyNow());
}

std::int32_t CHEEngine::PeekRunSeriesSeconds(const std::string& key) const {
  return run_series_.Peek(key, clock_.SteadyNow());
}

}  // namespace Vantorix::CHE
