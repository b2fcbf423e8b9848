/*
 * Turns CPUID results, the processor name and sensor lists into the fields of a CpuInfo. Processor
 * data comes in through the caller's cpuid function, so the same input gives the same text. Static
 * descriptors are built first; ApplyCpuSensors then works on a record whose core count, usages and
 * clocks are already filled. The texts "Unknown" and "N/A" double as marks for "nothing found
 * yet", so changing a default in CpuInfo changes the branches here.
 */
#include "Core/hardware-monitoring/cpu_descriptors.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "Platform/ascii_text.h"

namespace vantorix::hardware {
namespace {

using platform::Contains;
using platform::ToLowerAscii;

// Leaf 0 spells the vendor in the order EBX, EDX, ECX, hence the copy order. The thirteenth byte
// stays zero and ends the string.
std::string Vendor(const CpuidFunction& cpuid) {
  const auto r = cpuid(0, 0);
  char vendor[13] = {};
  std::memcpy(vendor, &r.ebx, 4);
  std::memcpy(vendor + 4, &r.edx, 4);
  std::memcpy(vendor + 8, &r.ecx, 4);
  return vendor;
}

// Adds the extended family to the base family and puts the extended model above the base model.
// For EAX 0x000906EA this gives family 6, model 9 * 16 + 14 = 158 and stepping 10.
void FamilyModel(const CpuidFunction& cpuid, int* family, int* model, int* stepping) {
  const std::uint32_t eax = cpuid(1, 0).eax;
  *family = static_cast<int>(((eax >> 8) & 0xF) + ((eax >> 20) & 0xFF));
  *model = static_cast<int>(((eax >> 16) & 0xF) * 16 + ((eax >> 4) & 0xF));
  *stepping = static_cast<int>(eax & 0xF);
}

// The first item replaces the "Unknown" mark; later ones are joined with a comma.
void AddItem(std::string& text, const std::string& item) {
  if (text == "Unknown") {
    text = item;
  } else {
    text += ", " + item;
  }
}

// The first row with a matching part wins, so row order matters wherever one part contains
// another. The parts are lower case, and the text passed in must be too.
std::string FirstRow(const std::string& lowered,
                     std::initializer_list<std::pair<std::initializer_list<const char*>, const char*>> rows,
                     const char* none) {
  for (const auto& [parts, text] : rows)
    for (const char* part : parts)
      if (Contains(lowered, part)) return text;
  return none;
}

// "Core #" followed by exactly the number k: "Core #1" is not "Core #10".
bool NamesCore(const std::string& name, int k) {
  const std::string needle = "Core #" + std::to_string(k);
  // A hit followed by a digit does not end the search: in "Core #10 Core #1" the second hit still
  // matches k = 1.
  for (std::size_t at = name.find(needle); at != std::string::npos; at = name.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if (end == name.size() || !std::isdigit(static_cast<unsigned char>(name[end]))) return true;
  }
  return false;
}

}  // namespace

std::string FormatCacheSize(std::uint32_t kb) {
  if (kb == 0) return "N/A";
  // The division drops the remainder, so 1536 KB is shown as "1 MB".
  if (kb >= 1024) return std::to_string(kb / 1024) + " MB";
  return std::to_string(kb) + " KB";
}

void DetectCacheSizes(CpuInfo& info, const CpuidFunction& cpuid) {
  const auto leaf0 = cpuid(0, 0);
  if (leaf0.eax < 4) return;
  if (Vendor(cpuid) == "AuthenticAMD") {
    // The highest extended leaf is asked for first, because the leaves below may be read only up
    // to that number.
    const std::uint32_t max_ext = cpuid(0x80000000u, 0).eax;
    if (max_ext >= 0x80000005u) {
      const auto r = cpuid(0x80000005u, 0);
      // The top byte of each register is a size in KB: 0x20 gives "32 KB".
      const std::uint32_t d = r.ecx >> 24;
      const std::uint32_t i = r.edx >> 24;
      if (d && i)
        info.l1_cache = FormatCacheSize(i) + " I + " + FormatCacheSize(d) + " D";
      else if (d)
        info.l1_cache = FormatCacheSize(d);
      else if (i)
        info.l1_cache = FormatCacheSize(i);
    }
    if (max_ext >= 0x80000006u) {
      const auto r = cpuid(0x80000006u, 0);
      if (const std::uint32_t l2 = r.ecx >> 16) info.l2_cache = FormatCacheSize(l2);
      // L3 is counted in units of 512 KB: 64 units are 32768 KB, shown as "32 MB". A zero field
      // leaves the text alone.
      if (const std::uint32_t l3 = (r.edx >> 18) * 512) info.l3_cache = FormatCacheSize(l3);
    }
    return;
  }
  // Each subleaf describes one cache and type 0 ends the list; the limit of 10 bounds the loop if
  // that end never comes.
  for (std::uint32_t sub = 0; sub < 10; ++sub) {
    const auto r = cpuid(4, sub);
    const std::uint32_t type = r.eax & 0x1F;
    if (type == 0) break;
    const std::uint32_t level = (r.eax >> 5) & 0x7;
    const std::int64_t ways = (r.ebx >> 22) & 0x3FF;
    const std::int64_t partitions = (r.ebx >> 12) & 0x3FF;
    const std::int64_t line = r.ebx & 0xFFF;
    const std::int64_t sets = r.ecx;
    const std::int64_t kb = (ways + 1) * (partitions + 1) * (line + 1) * (sets + 1) / 1024;
    const std::string s = FormatCacheSize(static_cast<std::uint32_t>(kb));
    // A data cache sets the text and a following instruction cache goes in front of it, giving for
    // example "32 KB I + 48 KB (Data)".
    if (level == 1 && type == 1)
      info.l1_cache = s + " (Data)";
    else if (level == 1 && type == 2)
      info.l1_cache = info.l1_cache == "N/A" ? s + " (Instruction)" : s + " I + " + info.l1_cache;
    else if (level == 1 && type == 3)
      info.l1_cache = s;
    else if (level == 2)
      info.l2_cache = s;
    else if (level == 3)
      info.l3_cache = s;
  }
}

// Tries the identifier text first. When it names no listed Intel model, the CPUID family, model
// and vendor decide.
std::string DetectSocket(const std::string& id, const CpuidFunction& cpuid) {
  if (Contains(id, "Intel")) {
    if (Contains(id, "Model 151") || Contains(id, "Model 167")) return "LGA1700";
    if (Contains(id, "Model 142") || Contains(id, "Model 158")) return "LGA1151";
    if (Contains(id, "Model 85")) return "LGA2066";
  }
  int family = 0, model = 0, stepping = 0;
  FamilyModel(cpuid, &family, &model, &stepping);
  const std::string vendor = Vendor(cpuid);
  if (vendor == "GenuineIntel") {
    if (family != 6) return "Intel Socket";
    if (model >= 151 && model <= 167) return "LGA1700";
    if (model >= 142 && model <= 158) return "LGA1151";
    if (model == 85 || model == 86) return "LGA2066";
    if (model >= 79 && model <= 84) return "LGA2011-3";
    return "Intel Socket";
  }
  if (vendor == "AuthenticAMD") {
    // EAX 0x00A20F10 decodes to family 15 + 10 = 25 and model 2 * 16 + 1 = 33, which lands in the
    // AM4 range.
    if (family == 25) {
      if (model >= 33 && model <= 144) return "AM4";
      if (model >= 160) return "AM5";
      return "AMD Socket";
    }
    if (family == 23) return "AM4";
    if (family == 21) return "AM3+";
    return "AMD Socket";
  }
  return "Unknown";
}

std::string DetectManufacturingProcess(const CpuInfo& info) {
  // The "ryzen" rows must stay above the one with "zen", since "ryzen" contains it. "Ryzen 7
  // 5800X" matches "ryzen 7 5" and gives "7nm (TSMC)".
  return FirstRow(ToLowerAscii(info.name),
                  {{{"13th gen", "raptor lake", "12th gen", "alder lake"}, "Intel 7 (10nm)"},
                   {{"11th gen", "tiger lake", "rocket lake"}, "10nm / 14nm"},
                   {{"10th gen", "comet lake", "ice lake"}, "14nm / 10nm"},
                   {{"9th gen", "coffee lake"}, "14nm++"},
                   {{"8th gen", "7th gen", "kaby lake"}, "14nm+"},
                   {{"6th gen", "skylake"}, "14nm"},
                   {{"7000", "zen 4"}, "5nm (TSMC)"},
                   {{"5000", "zen 3", "4000", "3000", "zen 2"}, "7nm (TSMC)"},
                   {{"2000", "zen+", "zen +"}, "12nm (TSMC)"},
                   {{"ryzen 7 7", "ryzen 5 7", "ryzen 9 7"}, "5nm (TSMC)"},
                   {{"ryzen 7 5", "ryzen 5 5", "ryzen 9 5"}, "7nm (TSMC)"},
                   {{"1000", "zen"}, "14nm (GlobalFoundries)"},
                   {{"i9-13", "i7-13", "i5-13", "i9-12", "i7-12", "i5-12"}, "Intel 7 (10nm)"}},
                  "Unknown");
}

std::string DetectDieSize(const CpuInfo& info) {
  // The parts leave out model suffixes, so "Ryzen 7 5800X" and "Ryzen 7 5800X3D" share a row.
  return FirstRow(ToLowerAscii(info.name),
                  {{{"ryzen 9 7950", "ryzen 9 7900"}, "2x 71mm\u00b2"},
                   {{"ryzen 7 7700", "ryzen 5 7600"}, "71mm\u00b2"},
                   {{"ryzen 9 5950", "ryzen 9 5900"}, "2x 81mm\u00b2"},
                   {{"ryzen 7 5800", "ryzen 5 5600"}, "81mm\u00b2"},
                   {{"ryzen 9 3950", "ryzen 9 3900"}, "2x 74mm\u00b2"},
                   {{"ryzen 7 3700", "ryzen 7 3800", "ryzen 5 3600"}, "74mm\u00b2"},
                   {{"i9-13900", "i7-13700", "i5-13600"}, "257mm\u00b2"},
                   {{"i9-12900", "i7-12700", "i5-12600"}, "215mm\u00b2"},
                   {{"i9-11900", "i7-11700"}, "276mm\u00b2"},
                   {{"i9-10900", "i7-10700"}, "206mm\u00b2"}},
                  "");
}

std::string FormatFamilyModelStepping(const CpuidFunction& cpuid) {
  int family = 0, model = 0, stepping = 0;
  FamilyModel(cpuid, &family, &model, &stepping);
  return "Family " + std::to_string(family) + " Model " + std::to_string(model) + " Stepping " +
         std::to_string(stepping);
}

// An empty registry_identifier is fine: DetectSocket then goes by CPUID alone.
void FillCpuDescriptors(CpuInfo& info, const std::string& registry_identifier, const CpuidFunction& cpuid) {
  info.socket_designation = DetectSocket(registry_identifier, cpuid);
  info.manufacturing_process = DetectManufacturingProcess(info);
  info.die_size = DetectDieSize(info);
  info.stepping = FormatFamilyModelStepping(cpuid);
}

void DetectPowerFeatures(CpuInfo& info, const CpuidFunction& cpuid, bool have_capabilities, bool throttle,
                         int min_throttle_percent) {
  // The highest basic leaf guards the reads of leaves 5 and 6, so an older processor skips them.
  const std::uint32_t max_basic = cpuid(0, 0).eax;
  if (max_basic >= 5) {
    const auto r = cpuid(5, 0);
    if (r.ecx & 1) info.c_states = "C1 supported";
    if (r.ecx & 2) AddItem(info.c_states, "C2 supported");
    if (r.ecx & 4) AddItem(info.c_states, "C3 supported");
    if (static_cast<std::int32_t>(r.edx) > 0) AddItem(info.c_states, "Deep C-states available");
  }
  if (max_basic >= 6) {
    const auto r = cpuid(6, 0);
    if (r.eax & 1) info.p_states = "Enhanced Intel SpeedStep supported";
    if (r.eax & 2) {
      info.turbo_boost_enabled = true;
      info.turbo_boost_status = "Intel Turbo Boost supported";
    }
    if (r.ecx & 1) AddItem(info.p_states, "Hardware coordination feedback");
    if (r.ecx & 8) AddItem(info.p_states, "Energy performance bias");
  }
  if (have_capabilities) {
    if (throttle) AddItem(info.p_states, "Processor throttling available");
    if (min_throttle_percent != 0)
      AddItem(info.p_states, "Min throttle: " + std::to_string(min_throttle_percent) + "%");
  }
  if (Vendor(cpuid) == "AuthenticAMD" && cpuid(0x80000000u, 0).eax >= 0x80000007u) {
    const std::uint32_t edx = cpuid(0x80000007u, 0).edx;
    if (edx & (1u << 1)) info.p_states = "AMD PowerNow! supported";
    if (edx & (1u << 9)) {
      info.turbo_boost_enabled = true;
      info.turbo_boost_status = "AMD Turbo Core supported";
    }
    if (edx & (1u << 10)) AddItem(info.turbo_boost_status, "Precision Boost available");
  }
  // These defaults must come last. Set earlier, they would no longer equal "Unknown", and AddItem
  // would append to them instead of replacing them.
  if (info.c_states == "Unknown") info.c_states = "Basic C-states (C0, C1)";
  if (info.p_states == "Unknown") info.p_states = "Basic P-states available";
  if (info.turbo_boost_status == "Unknown") {
    info.turbo_boost_status = info.turbo_boost_enabled ? "Turbo mode detected" : "No turbo mode detected";
  }
}

// Overwrites fields in list order, so the last matching package temperature, voltage or power
// stays. info.cores limits which core numbers are accepted.
void ApplyCpuSensors(CpuInfo& info, const std::vector<LHMSensorData>& cpu_sensors,
                     const std::vector<LHMSensorData>& motherboard_sensors) {
  const int cores = info.cores;
  double aggregate = 0;
  for (const LHMSensorData& s : cpu_sensors) {
    const std::string& n = s.Name;
    if (s.Type == "Temperature") {
      if (Contains(n, "Package") || Contains(n, "CPU") || Contains(n, "Core (Tctl/Tdie)") || Contains(n, "Tctl/Tdie") ||
          Contains(n, "CCD")) {
        info.temperature_celsius = s.Value;
      }
      for (int k = 1; k <= cores; ++k) {
        if (!NamesCore(n, k)) continue;
        // The list grows to reach core k, with 0.0 in the gaps: if "Core #4" comes first, cores 1
        // to 3 read 0.0 until their own sensors arrive.
        if (info.core_temperatures.size() < static_cast<std::size_t>(k)) info.core_temperatures.resize(k, 0.0);
        info.core_temperatures[k - 1] = s.Value;
      }
    } else if (s.Type == "Voltage") {
      if (Contains(n, "Core")) info.voltage_volts = s.Value;
    } else if (s.Type == "Power") {
      if (Contains(n, "Package") || Contains(n, "CPU")) info.power_watts = s.Value;
    } else if (s.Type == "Load") {
      for (int k = 1; k <= cores; ++k) {
        if (n != "CPU Core #" + std::to_string(k)) continue;
        // Only existing slots and values strictly between 0 and 100 count; a reading of exactly 0
        // or 100 keeps the counter value.
        if (static_cast<std::size_t>(k) > info.core_usages.size() || !(s.Value > 0 && s.Value < 100)) continue;
        bool take = k == 1;
        // Beyond core 1, a load is taken only if it differs by more than 0.1 from at least one
        // earlier core. With usages {20, 35}, a reading of 20.05 for core 2 is ignored, while 27
        // replaces 35.
        for (int i = 0; i < k - 1 && !take; ++i) take = std::fabs(info.core_usages[i] - s.Value) > 0.1;
        if (take) info.core_usages[k - 1] = s.Value;
      }
    } else if (s.Type == "Clock") {
      const std::string l = ToLowerAscii(n);
      if (Contains(l, "core")) {
        // The first run of digits is the core number: "CPU Core #3" gives 3 and index 2. Number 0
        // also maps to index 0, and numbers above the core count are dropped.
        const auto first = n.find_first_of("0123456789");
        if (first != std::string::npos) {
          auto last = n.find_first_not_of("0123456789", first);
          if (last == std::string::npos) last = n.size();
          std::int32_t number = 0;
          const auto [ptr, ec] = std::from_chars(n.data() + first, n.data() + last, number);
          // A number that does not fit skips this sensor, not the whole read.
          if (ec == std::errc()) {
            long index = -1;
            if (number == 0)
              index = 0;
            else if (number >= 1 && number <= cores)
              index = number - 1;
            if (index >= 0 && static_cast<std::size_t>(index) < info.core_frequencies.size()) {
              info.core_frequencies[index] = s.Value;
            }
          }
        }
      }
      // Not an alternative to the core branch: a name such as "Core Average" is tested here too.
      if (Contains(l, "package") || Contains(l, "total") || Contains(l, "average") || Contains(l, "effective") ||
          Contains(l, "avg")) {
        aggregate = std::max(aggregate, s.Value);
        // Clocks all within 25 MHz of base_frequency_mhz say nothing about single cores, so the
        // aggregate replaces them. With base 3600 and cores at 3600 and 3590, an aggregate of 4700
        // is written to both; the clocks are then no longer flat for later sensors.
        const bool flat = std::all_of(info.core_frequencies.begin(), info.core_frequencies.end(),
                                      [&](double f) { return std::fabs(f - info.base_frequency_mhz) <= 25; });
        if (flat && s.Value > 0) {
          for (std::size_t i = 0; i < info.core_frequencies.size() && static_cast<int>(i) < cores; ++i) {
            info.core_frequencies[i] = s.Value;
          }
        }
      }
    }
  }
  if (!info.core_frequencies.empty() && aggregate > 0) {
    const double top = *std::max_element(info.core_frequencies.begin(), info.core_frequencies.end());
    // Waits until every clock sensor has been seen. With a top of 3600, an aggregate of 4200 lifts
    // all cores to 4200, while 3640 is within the 50 MHz margin and changes nothing.
    if (aggregate > top + 50) {
      for (double& f : info.core_frequencies) f = std::max(f, aggregate);
    }
  }
  const LHMSensorData* cpu_fan = nullptr;
  double largest = 0;
  for (const LHMSensorData& s : motherboard_sensors) {
    if (s.Type != "Fan") continue;
    // The first turning fan with "CPU" in its name wins; the pointer stays valid because the list
    // is not changed here. Otherwise the fastest fan is used, and one below 1 rpm truncates to 0
    // and leaves fan_rpm as it was.
    if (!cpu_fan && s.Value > 0 && Contains(s.Name, "CPU")) cpu_fan = &s;
    largest = std::max(largest, s.Value);
  }
  if (cpu_fan) {
    info.fan_rpm = static_cast<std::int32_t>(cpu_fan->Value);
  } else if (static_cast<std::int32_t>(largest) > 0) {
    info.fan_rpm = static_cast<std::int32_t>(largest);
  }
}

}  // namespace vantorix::hardware
