/*
 * Computes processor load from the difference between two readings of proc/stat, and reports
 * current clock rates from sysfs. Collect takes a reading and moves the former one to previous_;
 * the getters only compare or look up what is stored. Usage is therefore meaningful from the
 * second successful Collect on, and covers the time between the last two. Key -1 stands for all
 * processors together.
 */
#include "Platform/processor_counters.h"

#include <charconv>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {
namespace {

using linux_backend::ReadFileText;
using linux_backend::ReadInt;

// Cumulative counts, useful only as a difference between two readings.
struct Times {
  unsigned long long busy = 0;
  unsigned long long total = 0;
};

// "cpu" -> -1, "cpu3" -> 3; other lines are skipped.
std::map<int, Times> ParseCpuTimes(const std::string& text) {
  std::map<int, Times> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0) continue;
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    int cpu = -1;
    if (label.size() > 3) {
      const auto [ptr, ec] = std::from_chars(label.data() + 3, label.data() + label.size(), cpu);
      if (ec != std::errc() || ptr != label.data() + label.size()) continue;
    }
    unsigned long long v[8] = {};
    int n = 0;
    while (n < 8 && fields >> v[n]) ++n;
    // The first four columns are required because idle is the fourth; missing later ones stay
    // zero. For "cpu3 10 0 5 80 5", idle is 80 + 5 = 85 and total is 100, so busy is 15.
    if (n < 4) continue;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    const unsigned long long idle = v[3] + v[4];
    unsigned long long total = 0;
    for (int i = 0; i < n; ++i) total += v[i];
    result[cpu] = Times{total - idle, total};
  }
  return result;
}

double Percent(const Times& now, const Times& before) {
  // Guards the unsigned subtraction and the division: equal or falling counters give 0. From busy
  // 100, total 1000 to busy 150, total 1200 the result is 100 * 50 / 200 = 25.
  if (now.total <= before.total || now.busy < before.busy) return 0.0;
  const double value =
      100.0 * static_cast<double>(now.busy - before.busy) / static_cast<double>(now.total - before.total);
  return value < 0 ? 0 : (value > 100 ? 100 : value);
}

class LinuxProcessorCounterQuery final : public ProcessorCounterQuery {
 public:
  bool Collect() override {
    const auto text = ReadFileText(SysPath("proc/stat"));
    if (!text) return false;
    auto times = ParseCpuTimes(*text);
    std::map<int, double> clocks;
    for (const auto& [cpu, t] : times) {
      if (cpu < 0) continue;
      const auto khz =
          ReadInt(SysPath("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq"));
      // The file holds kHz, so 2400000 becomes 2400 MHz. A processor without a usable value gets
      // no entry, and CpuFrequencyMhz returns nothing for it.
      if (khz && *khz > 0) clocks[cpu] = static_cast<double>(*khz) / 1000.0;
    }
    // Files are read before locking, so getters wait only for the moves. A failed read has
    // returned earlier and leaves the stored readings intact.
    std::lock_guard lock(mutex_);
    previous_ = std::move(current_);
    current_ = std::move(times);
    clocks_ = std::move(clocks);
    ++collections_;
    return true;
  }

  // Must not hold mutex_ here, since CpuUsagePercent locks it and std::mutex is not recursive.
  double TotalUsagePercent() const override { return CpuUsagePercent(-1).value_or(0.0); }

  std::optional<double> CpuUsagePercent(int cpu) const override {
    std::lock_guard lock(mutex_);
    const auto now = current_.find(cpu);
    if (now == current_.end()) return std::nullopt;
    const auto before = previous_.find(cpu);
    // Known now but not in the reading before, as after the first Collect: 0 rather than no value.
    if (before == previous_.end()) return 0.0;
    return Percent(now->second, before->second);
  }

  std::optional<double> CpuFrequencyMhz(int cpu) const override {
    std::lock_guard lock(mutex_);
    const auto it = clocks_.find(cpu);
    if (it == clocks_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<int, Times> previous_;
  std::map<int, Times> current_;
  std::map<int, double> clocks_;
  unsigned long collections_ = 0;
};

}  // namespace

// Checks that proc/stat is readable but takes no reading; the caller still has to call Collect.
std::unique_ptr<ProcessorCounterQuery> ProcessorCounterQuery::Open() {
  if (!ReadFileText(SysPath("proc/stat"), 16)) return nullptr;
  return std::make_unique<LinuxProcessorCounterQuery>();
}

}  // namespace vantorix::platform
