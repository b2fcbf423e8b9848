/*
 * Gathers the machine's sensor readings into the six lists of SensorSections. The constructor
 * reads the facts that are kept between calls (topology, processor and board names) and makes a
 * first collection of the processor counters. Each Read then takes fresh hwmon chips, thermal
 * zones, adapters, memory and battery figures, sorts the chips with Classify and passes them to
 * the Add helpers, which append through a Section. The counters are the state that changes from
 * one Read to the next: a load covers the time since the previous collection. The order of
 * appending matters, because consumers choose between sensors of similar name by position.
 */
#include "Platform/programs/lhm-service/sensor_reader.h"

#include <algorithm>
#include <map>
#include <set>

#include "Platform/ascii_text.h"
#include "Platform/bios_key.h"
#include "Platform/cpu_topology.h"
#include "Platform/display_adapters.h"
#include "Platform/hwmon.h"
#include "Platform/memory_status.h"
#include "Platform/power_supply.h"
#include "Platform/processor_key.h"
#include "Platform/thermal_zones.h"
#include "Platform/utf8.h"

namespace vantorix::lhm_service {
namespace {

using platform::HwmonChip;
using platform::HwmonReading;
using platform::ToLowerAscii;
using platform::ToUpperAscii;

// Decides where a chip's readings go. Gpu and Battery chips have no branch in the chip loops of
// Read: graphics chips are reached through their adapter, and battery figures come from
// ReadBatteries.
enum class ChipClass { Cpu, Gpu, Storage, Battery, SuperIo, Board };

// The first match wins, and the order of the tests matters: the device comparison comes before the
// driver names, so a graphics chip with an unlisted name is still recognised. A chip that matches
// nothing becomes Board and shows up under the motherboard instead of being dropped.
ChipClass Classify(const HwmonChip& chip, const std::vector<platform::DisplayAdapter>& adapters) {
  const std::string& n = chip.name;
  if (n == "coretemp" || n == "k10temp" || n == "zenpower" || n == "k8temp" || n == "via_cputemp" ||
      n == "cpu_thermal") {
    return ChipClass::Cpu;
  }
  for (const auto& a : adapters) {
    // Without the empty check, a chip and an adapter that both lack a device path would compare
    // equal.
    if (!chip.device.empty() && chip.device == a.device) return ChipClass::Gpu;
  }
  if (n == "amdgpu" || n == "radeon" || n == "nouveau" || n == "i915" || n == "xe") return ChipClass::Gpu;
  if (n == "nvme" || n == "drivetemp") return ChipClass::Storage;
  if (n.starts_with("BAT") || n == "battery") return ChipClass::Battery;
  // Prefixes cover whole chip families, so "nct6775" and "nct6798" both match "nct".
  if (n.starts_with("nct") || n.starts_with("it8") || n.starts_with("w83") || n.starts_with("f71") ||
      n.starts_with("f81") || n.starts_with("sch5")) {
    return ChipClass::SuperIo;
  }
  return ChipClass::Board;
}

// Numbers each section's sensors of one kind for their identifiers.
class Section {
 public:
  // The list is borrowed, not owned, and has to outlive the Section. Numbering starts from 0 with
  // each Section, so it restarts on every Read.
  Section(std::vector<Sensor>* out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}
  void Add(std::string type, std::string name, const std::string& hardware, double value) {
    // Taken before type is moved into the sensor below.
    const std::string kind = ToLowerAscii(type);
    // Counts per hardware and kind, starting at 0: the second temperature of the first processor
    // gets "/cpu/0/temperature/1". Chips that share a hardware name also share the count, which
    // keeps their identifiers distinct.
    const int n = counts_[hardware + "/" + kind]++;
    const int hw = HardwareIndex(hardware);
    out_->push_back(Sensor{std::move(type), platform::SanitizeUtf8(name), platform::SanitizeUtf8(hardware),
                           "/" + prefix_ + "/" + std::to_string(hw) + "/" + kind + "/" + std::to_string(n), value});
  }

 private:
  // Hardware is numbered in the order it is first seen within the section, and the same name gives
  // the same index again.
  int HardwareIndex(const std::string& hardware) {
    const auto it = hardware_.find(hardware);
    if (it != hardware_.end()) return it->second;
    // The size before the insertion is the next free index, so the first hardware gets 0.
    const int index = static_cast<int>(hardware_.size());
    hardware_[hardware] = index;
    return index;
  }
  std::vector<Sensor>* out_;
  std::string prefix_;
  std::map<std::string, int> counts_;
  std::map<std::string, int> hardware_;
};

// Joins vendor and product with a blank. When one is empty the other stands alone, and when both
// are, the name is "Motherboard", so the hardware name is not left empty.
std::string BoardName() {
  const auto text = [](std::string_view value_name) {
    const auto value = platform::ReadBiosKeyValue(value_name);
    return value ? value->text : std::string();
  };
  const std::string vendor = text("BaseBoardManufacturer");
  const std::string board = text("BaseBoardProduct");
  std::string name = vendor.empty() ? board : (board.empty() ? vendor : vendor + " " + board);
  return name.empty() ? "Motherboard" : name;
}

// Processor temperatures of coretemp and k10temp style chips.
void AddCpuTemperatures(const HwmonChip& chip, const std::string& cpu, int* core_offset, Section& section) {
  std::vector<const HwmonReading*> cores;
  for (const auto& r : chip.readings) {
    if (r.kind == "temp" && r.label.starts_with("Core ")) cores.push_back(&r);
  }
  // Core labels carry the kernel's core id, which need not be contiguous;
  // cores are numbered 1..n in id order.
  std::map<int, int> ordinal;
  std::vector<int> ids;
  for (const auto* r : cores) {
    try {
      // The number starts after the five characters of "Core ". A label without a number makes
      // stoi throw and is left out here, as it is in the second pass below.
      ids.push_back(std::stoi(r->label.substr(5)));
    } catch (...) {
    }
  }
  std::sort(ids.begin(), ids.end());
  // Readings with the same core id must share one ordinal; a duplicate would leave a gap in the
  // numbering.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Ids 0, 4 and 8 with an offset of 0 become cores 1, 2 and 3. The offset then grows by 3, so the
  // next processor chip starts at core 4.
  for (std::size_t i = 0; i < ids.size(); ++i) ordinal[ids[i]] = *core_offset + static_cast<int>(i) + 1;

  // Core temperatures first: collectors let the last matching sensor win, and
  // the package temperature must be the one they keep.
  for (const auto& r : chip.readings) {
    if (r.kind != "temp") continue;
    if (r.label.starts_with("Package id ")) {
      continue;
    } else if (r.label.starts_with("Core ")) {
      int id = -1;
      try {
        id = std::stoi(r.label.substr(5));
      } catch (...) {
        continue;
      }
      // The id is in the map, because the first pass parsed the same label in the same way.
      section.Add("Temperature", "CPU Core #" + std::to_string(ordinal[id]), cpu, r.value);
    } else if (r.label == "Tctl") {
      section.Add("Temperature", "Core (Tctl/Tdie)", cpu, r.value);
    } else if (r.label == "Tdie") {
      section.Add("Temperature", "Core (Tdie)", cpu, r.value);
    } else if (r.label.starts_with("Tccd")) {
      // "Tccd1" becomes "CCD1 (Tdie)".
      section.Add("Temperature", "CCD" + r.label.substr(4) + " (Tdie)", cpu, r.value);
    } else if (r.label.empty()) {
      section.Add("Temperature", "CPU Package", cpu, r.value);
    } else {
      section.Add("Temperature", "CPU " + r.label, cpu, r.value);
    }
  }
  for (const auto& r : chip.readings) {
    if (r.kind == "temp" && r.label.starts_with("Package id ")) {
      // The id follows the eleven characters of "Package id ": "0" gives plain "CPU Package", "1"
      // gives "CPU Package #1".
      const std::string package = r.label.substr(11);
      section.Add("Temperature", package == "0" ? "CPU Package" : "CPU Package #" + package, cpu, r.value);
    }
  }
  *core_offset += static_cast<int>(ids.size());
}

// The chips' readings come first, then the figures of the adapter itself. The chip list may be
// empty, in which case the adapter's figures are all that is reported.
void AddGpu(const platform::DisplayAdapter& adapter, const std::vector<const HwmonChip*>& chips, Section& section) {
  const std::string& hw = adapter.name;
  bool core_clock = false;
  bool core_load = false;
  for (const HwmonChip* chip : chips) {
    for (const auto& r : chip->readings) {
      const std::string label = r.label;
      if (r.kind == "temp") {
        if (label == "edge" || label.empty() || label == "GPU core")
          section.Add("Temperature", "GPU Core", hw, r.value);
        else if (label == "junction" || label == "hotspot")
          section.Add("Temperature", "GPU Hot Spot", hw, r.value);
        else if (label == "mem" || label == "vram")
          section.Add("Temperature", "GPU Memory", hw, r.value);
        else
          section.Add("Temperature", "GPU " + label, hw, r.value);
      } else if (r.kind == "fan") {
        section.Add("Fan", "GPU Fan " + std::to_string(r.index), hw, r.value);
      } else if (r.kind == "pwm") {
        section.Add("Control", "GPU Fan " + std::to_string(r.index), hw, r.value);
      } else if (r.kind == "in") {
        // hwmon counts voltage inputs from in0 but the other kinds from 1. Hence index 0 is the
        // core voltage here, and an unlabelled in2 is named "GPU Voltage #3".
        if (label == "vddgfx" || (label.empty() && r.index == 0))
          section.Add("Voltage", "GPU Core", hw, r.value);
        else if (label == "vddnb")
          section.Add("Voltage", "GPU SoC", hw, r.value);
        else
          section.Add("Voltage", "GPU " + (label.empty() ? "Voltage #" + std::to_string(r.index + 1) : label), hw,
                      r.value);
      } else if (r.kind == "power") {
        section.Add("Power", r.index == 1 ? "GPU Package" : "GPU Power #" + std::to_string(r.index), hw, r.value);
      } else if (r.kind == "freq") {
        // Without labels, freq1 is taken as the core clock and freq2 as the memory clock. Other
        // frequencies are left out.
        if (label == "sclk" || (label.empty() && r.index == 1)) {
          section.Add("Clock", "GPU Core", hw, r.value);
          core_clock = true;
        } else if (label == "mclk" || (label.empty() && r.index == 2)) {
          section.Add("Clock", "GPU Memory", hw, r.value);
        }
      }
    }
  }
  // The adapter's clock is only a fallback; adding it beside a chip's clock would give two "GPU
  // Core" clocks.
  if (!core_clock && adapter.core_clock_mhz) section.Add("Clock", "GPU Core", hw, *adapter.core_clock_mhz);
  if (adapter.busy_percent) {
    section.Add("Load", "GPU Core", hw, *adapter.busy_percent);
    core_load = true;
  }
  (void)core_load;
  // The total is a divisor below, so zero must be kept out.
  if (adapter.vram_total_bytes && *adapter.vram_total_bytes > 0) {
    // Bytes to MiB. A card with 8192 MiB, 2048 of them used, gives a load of 25, 6144 free and
    // 2048 used.
    const double total = static_cast<double>(*adapter.vram_total_bytes) / 1048576.0;
    if (adapter.vram_used_bytes) {
      const double used = static_cast<double>(*adapter.vram_used_bytes) / 1048576.0;
      section.Add("Load", "GPU Memory", hw, 100.0 * used / total);
      section.Add("SmallData", "GPU Memory Free", hw, total - used);
      section.Add("SmallData", "GPU Memory Used", hw, used);
    }
    section.Add("SmallData", "GPU Memory Total", hw, total);
  }
  if (adapter.memory_busy_percent) section.Add("Load", "GPU Memory Controller", hw, *adapter.memory_busy_percent);
  if (adapter.link_width) section.Add("Data", "PCIe Link Width", hw, *adapter.link_width);
  if (adapter.link_generation) section.Add("Data", "PCIe Link Generation", hw, *adapter.link_generation);
}

// "/sys/devices/pci0000:00/0000:00:02.0": the device sits directly on the root bus.
bool OnRootBus(const platform::DisplayAdapter& adapter) {
  const std::string parent = adapter.device.parent_path().filename().string();
  // The root bus folder is named like "pci0000:00". Behind a bridge the parent is the bridge's own
  // address, such as "0000:00:01.0", which lacks the prefix.
  return parent.rfind("pci", 0) == 0;
}

// Unlabelled readings get a name made of kind and number. With prefix_chip the chip's name goes in
// front, which tells apart the chips that share the board's name as hardware; Super I/O chips are
// hardware of their own and need no prefix. Kinds not tested here are skipped.
void AddBoardChip(const HwmonChip& chip, const std::string& hardware, bool prefix_chip, Section& section) {
  const std::string prefix = prefix_chip ? chip.name + " " : "";
  for (const auto& r : chip.readings) {
    // Voltage inputs count from 0, so in0 is shown as "#1", in line with temp1 and fan1.
    const std::string number = "#" + std::to_string(r.kind == "in" ? r.index + 1 : r.index);
    if (r.kind == "temp") {
      section.Add("Temperature", r.label.empty() ? prefix + "Temperature " + number : r.label, hardware, r.value);
    } else if (r.kind == "fan") {
      section.Add("Fan", r.label.empty() ? prefix + "Fan " + number : r.label, hardware, r.value);
    } else if (r.kind == "pwm") {
      section.Add("Control", prefix + "Fan Control " + number, hardware, r.value);
    } else if (r.kind == "in") {
      section.Add("Voltage", r.label.empty() ? prefix + "Voltage " + number : r.label, hardware, r.value);
    } else if (r.kind == "power") {
      section.Add("Power", r.label.empty() ? prefix + "Power " + number : r.label, hardware, r.value);
    } else if (r.kind == "curr") {
      section.Add("Current", r.label.empty() ? prefix + "Current " + number : r.label, hardware, r.value);
    }
  }
}

}  // namespace

SensorReader::SensorReader()
    : counters_(platform::ProcessorCounterQuery::Open()),
      topology_(platform::ReadCpuTopology()),
      board_name_(BoardName()) {
  // Sets the baseline. A usage needs two collections, so without this one the first Read would
  // report loads of 0.
  if (counters_) counters_->Collect();
  const auto key = platform::ReadCentralProcessorKey();
  // An unreadable key and a blank brand text both end in the generic name below.
  cpu_name_ = key ? platform::TrimmedProcessorName(*key) : "";
  if (cpu_name_.empty()) cpu_name_ = "Generic CPU";
}

SensorSections SensorReader::Read() {
  // The Sections below hold pointers into this object, so it must stay in place until the last
  // Add.
  SensorSections out;
  Section cpu(&out.cpu, "cpu");
  Section gpu(&out.gpu, "gpu");
  Section memory(&out.memory, "ram");
  Section storage(&out.storage, "storage");
  Section board(&out.motherboard, "motherboard");
  Section battery(&out.battery, "battery");

  const std::string& cpu_name = cpu_name_;
  const platform::CpuTopology& topology = topology_;
  const std::vector<platform::DisplayAdapter> adapters = platform::ReadDisplayAdapters();
  const std::vector<HwmonChip> chips = platform::ReadHwmonChips();
  const std::string& board_name = board_name_;

  // Processor: temperatures, then loads and clocks.
  int core_offset = 0;
  bool cpu_temperature = false;
  std::set<std::string> chip_names;
  for (const auto& chip : chips) {
    // Records every chip, whatever its class; the thermal zones further down are checked against
    // these names.
    chip_names.insert(chip.name);
    if (Classify(chip, adapters) == ChipClass::Cpu) {
      // The offset is carried from chip to chip, so the cores of a second processor continue the
      // numbering.
      AddCpuTemperatures(chip, cpu_name, &core_offset, cpu);
      cpu_temperature = true;
    }
  }
  const auto zones = platform::ReadThermalZones();
  // The zone stands in only when no processor chip was found, and the first match is enough, since
  // it yields the single "CPU Package" reading.
  if (!cpu_temperature) {
    for (const auto& z : zones) {
      if (z.type == "x86_pkg_temp") {
        cpu.Add("Temperature", "CPU Package", cpu_name, z.temperature_celsius);
        break;
      }
    }
  }
  // When the counters are missing or the collection fails, loads and clocks are left out of this
  // answer instead of repeating the previous values.
  if (counters_ && counters_->Collect()) {
    cpu.Add("Load", "CPU Total", cpu_name, counters_->TotalUsagePercent());
    std::vector<std::vector<int>> cores;
    for (const auto& core : topology.cores) cores.push_back(core.cpus);
    // With no known cores, each logical processor counts as a core of its own.
    if (cores.empty()) {
      for (int c = 0; c < topology.logical_processors; ++c) cores.push_back({c});
    }
    for (std::size_t k = 0; k < cores.size(); ++k) {
      double sum = 0;
      int n = 0;
      for (int c : cores[k]) {
        // A core's load is the mean over those of its logical processors that have a counter: 30
        // and 50 give 40. If none has one, the core gets no sensor, but the later cores keep their
        // numbers.
        if (auto u = counters_->CpuUsagePercent(c)) {
          sum += *u;
          ++n;
        }
      }
      if (n > 0) cpu.Add("Load", "CPU Core #" + std::to_string(k + 1), cpu_name, sum / n);
    }
    for (std::size_t k = 0; k < cores.size(); ++k) {
      // The clock of the core's first logical processor stands for the whole core; front()
      // requires that each core lists at least one.
      if (auto mhz = counters_->CpuFrequencyMhz(cores[k].front())) {
        cpu.Add("Clock", "CPU Core #" + std::to_string(k + 1), cpu_name, *mhz);
      }
    }
  }

  // Graphics: each adapter with its hwmon chips and DRM figures. The service
  // reports the adapter named first, so cards behind a PCI bridge (discrete
  // ones) come before those on the root bus (integrated ones), then card order.
  std::vector<const platform::DisplayAdapter*> ordered;
  for (const auto& adapter : adapters) ordered.push_back(&adapter);
  // The sort must be stable to keep card order within each group: with card0 on the root bus and
  // card1 and card2 behind bridges, the result is card1, card2, card0.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return !OnRootBus(*a) && OnRootBus(*b); });
  for (const auto* adapter_ptr : ordered) {
    const auto& adapter = *adapter_ptr;
    std::vector<const HwmonChip*> own;
    for (const auto& chip : chips) {
      if (!chip.device.empty() && chip.device == adapter.device) own.push_back(&chip);
    }
    AddGpu(adapter, own, gpu);
  }

  // Memory.
  if (const auto status = platform::ReadMemoryStatus(); status && status->total_physical_bytes > 0) {
    const double gib = 1024.0 * 1024.0 * 1024.0;
    const double total = static_cast<double>(status->total_physical_bytes);
    const double available = static_cast<double>(status->available_physical_bytes);
    // Used is total minus available, not minus free: 16 GiB with 4 available gives a load of 75
    // and 12 used.
    memory.Add("Load", "Memory", "Generic Memory", 100.0 * (total - available) / total);
    memory.Add("Data", "Memory Used", "Generic Memory", (total - available) / gib);
    memory.Add("Data", "Memory Available", "Generic Memory", available / gib);
    const double vtotal = static_cast<double>(status->total_page_file_bytes);
    const double vavail = static_cast<double>(status->available_page_file_bytes);
    // A total of 0 would make the load a division by zero, so the three virtual figures are then
    // omitted together.
    if (vtotal > 0) {
      memory.Add("Load", "Virtual Memory", "Generic Memory", 100.0 * (vtotal - vavail) / vtotal);
      memory.Add("Data", "Virtual Memory Used", "Generic Memory", (vtotal - vavail) / gib);
      memory.Add("Data", "Virtual Memory Available", "Generic Memory", vavail / gib);
    }
  }

  // Storage, motherboard chips and the remaining thermal zones.
  for (const auto& chip : chips) {
    const ChipClass kind = Classify(chip, adapters);
    if (kind == ChipClass::Storage) {
      // Drives of the same model share this name, and with it the hardware index; only the running
      // count separates their identifiers.
      const std::string hw = chip.device_model.empty() ? chip.name : chip.device_model;
      int n = 0;
      for (const auto& r : chip.readings) {
        if (r.kind != "temp") continue;
        // Numbered by the temperatures met on this chip, not by hwmon index: the first is plain,
        // the second "Temperature #2".
        storage.Add("Temperature", n == 0 ? "Temperature" : "Temperature #" + std::to_string(n + 1), hw, r.value);
        ++n;
      }
    } else if (kind == ChipClass::SuperIo) {
      AddBoardChip(chip, ToUpperAscii(chip.name), false, board);
    } else if (kind == ChipClass::Board) {
      AddBoardChip(chip, board_name, true, board);
    }
  }
  for (const auto& z : zones) {
    // The package zone belongs to the processor section, and a zone named like a hwmon chip would
    // list the same source twice.
    if (z.type == "x86_pkg_temp" || chip_names.count(z.type) != 0) continue;
    board.Add("Temperature", z.type + " Temperature", board_name, z.temperature_celsius);
  }

  // Batteries.
  for (const auto& b : platform::ReadBatteries()) {
    // Each battery figure is optional, and an absent one gets no sensor rather than a zero.
    const std::string hw = b.model_name.empty() ? b.name : b.model_name;
    if (b.charge_percent) battery.Add("Level", "Charge Level", hw, *b.charge_percent);
    if (b.energy_full_wh && b.energy_full_design_wh && *b.energy_full_design_wh > 0) {
      // Wear is the share of the design capacity that is lost: 45 Wh of 50 gives 10. A battery
      // that holds more than its design, say 52 of 50, would give -4 and is clamped to 0.
      battery.Add("Level", "Wear Level", hw,
                  std::max(0.0, 100.0 * (1.0 - *b.energy_full_wh / *b.energy_full_design_wh)));
    }
    if (b.voltage_volts) battery.Add("Voltage", "Voltage", hw, *b.voltage_volts);
    if (b.current_amperes)
      battery.Add("Current", *b.current_amperes < 0 ? "Discharge Current" : "Charge Current", hw, *b.current_amperes);
    // As with the current above, the sign picks the name and stays in the value, so a discharge is
    // reported as a negative number.
    if (b.power_watts) battery.Add("Power", *b.power_watts < 0 ? "Discharge Rate" : "Charge Rate", hw, *b.power_watts);
    if (b.energy_full_design_wh) battery.Add("Energy", "Designed Capacity", hw, *b.energy_full_design_wh);
    if (b.energy_full_wh) battery.Add("Energy", "Full Charged Capacity", hw, *b.energy_full_wh);
    if (b.energy_now_wh) battery.Add("Energy", "Remaining Capacity", hw, *b.energy_now_wh);
    if (b.temperature_celsius) battery.Add("Temperature", "Temperature", hw, *b.temperature_celsius);
    if (b.cycle_count) battery.Add("Data", "Cycle Count", hw, *b.cycle_count);
  }
  return out;
}

}  // namespace vantorix::lhm_service
