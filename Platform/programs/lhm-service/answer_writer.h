#pragma once
// The answer to "BATCH:ALL\n": six sections, each a marker and a JSON body
// {"Sensors":[{"Type","Name","Value","Hardware","Identifier"}]}, each body
// followed by one line feed.

#include <string>

#include "Platform/programs/lhm-service/sensor_reader.h"

namespace vantorix::lhm_service {

std::string WriteAnswer(const SensorSections& sections);

}  // namespace vantorix::lhm_service
