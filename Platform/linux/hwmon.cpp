/*
 * Collects the sensor readings of the hwmon chips in sysfs. For each numbered chip, ReadHwmonChips
 * notes name and device, then walks its files: SplitAttribute takes each file name apart, kKinds
 * says whether it holds a value and how to scale it, and labels are added last. The maps are keyed
 * by kind and index, so readings come out in table order whatever order the directory gives.
 */
#include "Platform/hwmon.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <system_error>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using linux_backend::ReadInt;
using linux_backend::ReadLine;

struct Kind {
  std::string_view name;
  std::string_view value_suffix;     // "_input" or "" (pwm)
  std::string_view fallback_suffix;  // power: "_average" when there is no "_input"
  double divisor;                    // raw unit -> reported unit
};

// The position in this table is also the output order. A raw temp of 45500 becomes 45.5, and a pwm
// of 255 becomes 100, a percentage.
constexpr std::array<Kind, 8> kKinds = {{
    {"temp", "_input", "", 1e3},
    {"fan", "_input", "", 1.0},
    {"in", "_input", "", 1e3},
    {"power", "_input", "_average", 1e6},
    {"curr", "_input", "", 1e3},
    {"energy", "_input", "", 1e6},
    {"freq", "_input", "", 1e6},
    {"pwm", "", "", 2.55},
}};

// Returns the table size for an unknown kind, which the caller uses to skip the file.
std::size_t KindOrder(std::string_view kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].name == kind) return i;
  return kKinds.size();
}

// "temp3_input" -> {"temp", 3, "_input"}.
bool SplitAttribute(const std::string& file, std::string* kind, int* index, std::string* suffix) {
  std::size_t i = 0;
  while (i < file.size() && file[i] >= 'a' && file[i] <= 'z') ++i;
  std::size_t j = i;
  while (j < file.size() && file[j] >= '0' && file[j] <= '9') ++j;
  // Names without leading letters or without digits after them, such as "uevent", are not sensor
  // attributes.
  if (i == 0 || j == i) return false;
  *kind = file.substr(0, i);
  const auto [ptr, ec] = std::from_chars(file.data() + i, file.data() + j, *index);
  // Fails when the digits do not fit an int.
  if (ec != std::errc()) return false;
  *suffix = file.substr(j);
  return true;
}

std::string DeviceModel(const fs::path& device) {
  if (device.empty()) return {};
  for (const char* name : {"model", "device/model"}) {
    if (auto model = ReadLine(device / name); model && !model->empty()) return *model;
  }
  return {};
}

}  // namespace

std::vector<HwmonChip> ReadHwmonChips() {
  std::vector<HwmonChip> chips;
  for (const auto& [number, path] : linux_backend::NumberedEntries(SysPath("sys/class/hwmon"), "hwmon")) {
    HwmonChip chip;
    chip.number = number;
    chip.name = ReadLine(path / "name").value_or("");
    std::error_code ec;
    const fs::path device = fs::canonical(path / "device", ec);
    // A chip without a device link keeps an empty path and gets an empty model.
    if (!ec) chip.device = device;
    chip.device_model = DeviceModel(chip.device);

    std::map<std::pair<std::size_t, int>, HwmonReading> readings;
    // Chips that report power only as an average: used where no value was read.
    std::map<std::pair<std::size_t, int>, HwmonReading> fallbacks;
    // An error ends the walk for this chip, but the readings found so far are kept.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::string kind;
      std::string suffix;
      int index = 0;
      if (!SplitAttribute(it->path().filename().string(), &kind, &index, &suffix)) continue;
      const std::size_t order = KindOrder(kind);
      if (order == kKinds.size()) continue;
      const Kind& k = kKinds[order];
      // For pwm the value suffix is empty, so "pwm1" is a value and "pwm1_enable" is not.
      const bool is_value = suffix == k.value_suffix;
      // The test for an empty fallback is needed: otherwise a bare "temp1" would match the empty
      // fallback suffix of its kind.
      if (!is_value && (k.fallback_suffix.empty() || suffix != k.fallback_suffix)) continue;
      auto raw = ReadInt(it->path());
      // A value that cannot be read leaves its slot free, so a power average can still fill it.
      if (!raw) continue;
      (is_value ? readings : fallbacks)[{order, index}] =
          HwmonReading{kind, index, {}, static_cast<double>(*raw) / k.divisor};
    }
    readings.merge(fallbacks);  // keeps a value read over its fallback
    for (auto& [key, reading] : readings) {
      // Rebuilds the name from the reading, for example "temp1_label"; without such a file the
      // label is empty.
      reading.label = ReadLine(path / (reading.kind + std::to_string(reading.index) + "_label")).value_or("");
      chip.readings.push_back(std::move(reading));
    }
    chips.push_back(std::move(chip));
  }
  return chips;
}

}  // namespace vantorix::platform
