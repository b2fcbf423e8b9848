/*
 * Builds a processor description from the first block of proc/cpuinfo. ReadCentralProcessorKey
 * fetches the text and ParseCentralProcessorKey does the work, so the parser can also be given
 * text directly. The family, model and stepping are gathered as strings while reading and joined
 * into one identifier at the end, because their lines may come in any order.
 */
#include "Platform/processor_key.h"

#include <charconv>
#include <sstream>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {

std::optional<CentralProcessorKey> ReadCentralProcessorKey() {
  const auto text = linux_backend::ReadFileText(SysPath("proc/cpuinfo"));
  if (!text) return std::nullopt;
  return ParseCentralProcessorKey(*text);
}

std::optional<CentralProcessorKey> ParseCentralProcessorKey(std::string_view cpuinfo) {
  std::istringstream in{std::string(cpuinfo)};
  std::string line;
  std::string family;
  std::string model;
  std::string stepping;
  CentralProcessorKey key;
  bool seen = false;
  while (std::getline(in, line)) {
    if (linux_backend::Trim(line).empty()) {
      // Blank lines before the first block are skipped; the first one after it ends the loop.
      if (seen) break;  // the first processor's block is enough
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = linux_backend::Trim(line.substr(0, colon));
    // The value keeps its own blanks, as the key's value would.
    std::string value = line.substr(colon + 1);
    // Removes just the one blank after the colon; further padding in the model name stays, and
    // TrimmedProcessorName strips it on request.
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    seen = true;
    if (name == "model name")
      key.processor_name_string = value;
    else if (name == "vendor_id")
      key.vendor_identifier = linux_backend::Trim(value);
    else if (name == "cpu family")
      family = linux_backend::Trim(value);
    else if (name == "model")
      model = linux_backend::Trim(value);
    else if (name == "stepping")
      stepping = linux_backend::Trim(value);
    else if (name == "cpu MHz") {
      const std::string number = linux_backend::Trim(value);
      double mhz = 0;
      const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), mhz);
      // Rounds to the nearest whole number: 2893.6 becomes 2894. The bounds keep the cast within
      // 32 bits, and a rejected value leaves mhz as it was.
      if (ec == std::errc() && mhz > 0 && mhz < 1e6) key.mhz = static_cast<std::uint32_t>(mhz + 0.5);
    }
  }
  if (!seen) return std::nullopt;
  std::string arch = key.vendor_identifier == "GenuineIntel"   ? "Intel64"
                     : key.vendor_identifier == "AuthenticAMD" ? "AMD64"
                                                               : "";
  // Other vendors get no identifier. GenuineIntel with family 6, model 158 and stepping 10 gives
  // "Intel64 Family 6 Model 158 Stepping 10".
  if (!arch.empty() && !family.empty()) {
    key.identifier = arch + " Family " + family + " Model " + model + " Stepping " + stepping;
  }
  return key;
}

std::string TrimmedProcessorName(const CentralProcessorKey& key) {
  return linux_backend::Trim(key.processor_name_string);
}

}  // namespace vantorix::platform
