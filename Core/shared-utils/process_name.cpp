/*
 * Turns a process name into a comparison key; lower-casing first lets one test match the suffix in
 * any case.
 */
#include "Core/shared-utils/process_name.h"

#include "Core/shared-utils/config_text.h"

namespace Vantorix {

std::string NormalizeProcessName(std::string_view name) {
  std::string key = ToLowerAscii(name);
  if (key.size() >= 5 && key.compare(key.size() - 4, 4, ".exe") == 0) key.resize(key.size() - 4);
  return key;
}

}  // namespace Vantorix
