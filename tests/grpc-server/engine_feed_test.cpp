// The engine feed's rows: the vocabulary the engine keeps its state under,
// section by section, from fixture snapshots; and which batches are logged.

#include "Bridge/browser/grpc-server/engine_feed.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/engine_disk_meter.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/che/state_metrics.h"
#include "proto/telemetry.pb.h"
#include "support/fixture_tree.h"

namespace vantorix::service {
namespace {

using Row = std::tuple<std::string, std::string, std::string, double>;

// Keeps the batch's own order, since the tests below pick rows by position. Rows are tuples and
// compare exactly, doubles included, so an expected figure must be the very double the feed
// computes, not merely a close one.
std::vector<Row> Rows(const EngineFeed& feed) {
  std::vector<Row> rows;
  for (const auto& m : feed.batch.metrics) rows.emplace_back(m.component_type, m.component_id, m.metric_name, m.value);
  return rows;
}

// Only neighbouring repeats are merged. If a component's rows were split by another component of
// the same type, its id would come out twice, so comparing this list also checks that the rows of
// one component stand together.
std::vector<std::string> Ids(const EngineFeed& feed, const std::string& type) {
  std::vector<std::string> ids;
  for (const auto& m : feed.batch.metrics) {
    if (m.component_type == type && (ids.empty() || ids.back() != m.component_id)) ids.push_back(m.component_id);
  }
  return ids;
}

// A snapshot with the sections the feed reads all present. The figures differ from field to field,
// so a row that took its value from the wrong field would show. The second disk and the second
// adapter are left nearly blank to show what unset fields give.
TelemetrySnapshot Workstation() {
  TelemetrySnapshot s;
  CpuTelemetry* cpu = s.mutable_cpu();
  cpu->set_utilization_percent(37.5);
  cpu->set_temperature_celsius(61);
  cpu->set_frequency_ghz(3.8);
  cpu->set_power_watts(45);
  // Core i is at 10 * i percent: Core0 at 0, Core1 at 10, up to Core7 at 70.
  for (int i = 0; i < 8; ++i) cpu->add_core_usages(10.0 * i);
  for (int i = 0; i < 2; ++i) {
    GpuTelemetry* gpu = s.add_gpus();
    gpu->set_utilization_percent(20 + i);
    gpu->set_temperature_celsius(50 + i);
    gpu->set_vram_usage_mb(1024 * (i + 1));
    gpu->set_core_clock_mhz(1500 + i);
    gpu->set_power_watts(80 + i);
  }
  RamTelemetry* ram = s.mutable_ram();
  ram->set_utilization_percent(48);
  ram->set_available_mb(8192);
  ram->set_committed_mb(9000);
  ram->set_cached_mb(3000);
  // No device id is set here, so the feed has to make one up from the position: this disk is
  // expected as DISK0.
  StorageTelemetry* unnamed = s.add_storage_devices();
  unnamed->set_usage_percent(70);
  unnamed->set_read_speed_mbps(1.5);
  unnamed->set_write_speed_mbps(2.5);
  unnamed->set_io_throughput_mbps(4);
  unnamed->set_temperature_celsius(38);
  unnamed->set_queue_length(12);
  unnamed->set_average_response_time_ms(85.5);
  // With the writes on the next line this makes 300 requests a second. At 85.5 ms each that is 300
  // * 85.5 / 1000 = 25.65 requests under way on average, the average_queue_length row that no
  // snapshot field set here holds directly.
  unnamed->set_read_iops(200);
  unnamed->set_write_iops(100);
  unnamed->set_active_time_percent(96.5);
  // This disk has an id and nothing else. It is fed under that id, and its unset figures still
  // become rows with the value 0.
  s.add_storage_devices()->set_device_id("nvme-Samsung_SSD_980_S64ANS0T1");
  NetworkTelemetry* eth = s.add_network_adapters();
  eth->set_adapter_id("2");
  eth->set_adapter_name("eth0");
  eth->set_throughput_mbps(12);
  eth->set_upload_mbps(2);
  eth->set_download_mbps(10);
  eth->set_latency_ms(4.5);
  s.add_network_adapters()->set_adapter_id("3");  // no name
  ProcessMetrics* p = s.add_top_processes();
  p->set_pid(4242);
  p->set_name("compiler");
  p->set_cpu_percent(85.5);
  // 2'097'152 is 2048 * 1024. The row passes the number on as it stands, while the process call
  // divides it by 1024 and carries 2048.
  p->set_memory_mb(2'097'152);
  p->set_disk_io_mbps(3.25);
  p->set_network_io_mbps(0.5);
  p->set_gpu_percent(1.5);
  // Not fed: the motherboard and the per-core figures.
  s.mutable_motherboard();
  return s;
}

TEST(EngineFeedTest, WorkstationSnapshotGivesTheFeedsVocabulary) {
  const EngineFeed feed = FlattenSnapshotForEngine(Workstation(), 123456789);
  EXPECT_EQ(feed.batch.timestamp, 123456789);
  const std::vector<Row> rows = Rows(feed);
  // In feed order: 4 rows for the whole processor, 8 cores, 2 GPUs of 5, 4 for memory, 2 disks of
  // 9, 2 adapters of 4 and 3 for the process, 55 in all. The check has to stop the test on
  // failure, because the slices below use fixed offsets and would run past the end of a shorter
  // list.
  ASSERT_EQ(rows.size(), 4u + 8 + 10 + 4 + 18 + 8 + 3);

  const std::vector<Row> head = {
      {"CPU", "Overall", "utilization_percent", 37.5},
      {"CPU", "Overall", "temperature", 61},
      {"CPU", "Overall", "frequency", 3.8},
      {"CPU", "Overall", "power", 45},
      {"CPU", "Core0", "usage", 0},
      {"CPU", "Core1", "usage", 10},
  };
  EXPECT_EQ(std::vector<Row>(rows.begin(), rows.begin() + 6), head);
  // The four Overall rows come first, so core n is at index 4 + n and Core7 at 11.
  EXPECT_EQ(rows[11], Row("CPU", "Core7", "usage", 70));
  EXPECT_EQ(Ids(feed, "CPU"), (std::vector<std::string>{"Overall", "Core0", "Core1", "Core2", "Core3", "Core4", "Core5",
                                                        "Core6", "Core7"}));

  // Each adapter under its own number.
  const std::vector<Row> gpus(rows.begin() + 12, rows.begin() + 22);
  EXPECT_EQ(gpus[0], Row("GPU", "GPU0", "utilization_percent", 20));
  EXPECT_EQ(gpus[1], Row("GPU", "GPU0", "temperature", 50));
  EXPECT_EQ(gpus[2], Row("GPU", "GPU0", "memory_used", 1024));
  EXPECT_EQ(gpus[3], Row("GPU", "GPU0", "clock_speed", 1500));
  EXPECT_EQ(gpus[4], Row("GPU", "GPU0", "power", 80));
  // Five rows to an adapter: index 5 opens the second one and index 9 closes it.
  EXPECT_EQ(gpus[5], Row("GPU", "GPU1", "utilization_percent", 21));
  EXPECT_EQ(gpus[9], Row("GPU", "GPU1", "power", 81));

  const std::vector<Row> memory(rows.begin() + 22, rows.begin() + 26);
  EXPECT_EQ(memory, (std::vector<Row>{{"Memory", "RAM", "utilization_percent", 48},
                                      {"Memory", "RAM", "available_mb", 8192},
                                      {"Memory", "RAM", "committed_mb", 9000},
                                      {"Memory", "RAM", "cached_mb", 3000}}));

  // The disks start at 4 + 8 + 10 + 4 = 26 and take 2 * 9 rows, which ends them at 44, where the
  // network rows begin.
  const std::vector<Row> disks(rows.begin() + 26, rows.begin() + 44);
  EXPECT_EQ(std::vector<Row>(disks.begin(), disks.begin() + 9),
            (std::vector<Row>{{"Disk", "DISK0", "usage_percent", 70},
                              {"Disk", "DISK0", "read_speed", 1.5},
                              {"Disk", "DISK0", "write_speed", 2.5},
                              {"Disk", "DISK0", "io_throughput", 4},
                              {"Disk", "DISK0", "temperature", 38},
                              {"Disk", "DISK0", "queue_length", 12},
                              {"Disk", "DISK0", "response_time", 85.5},
                              {"Disk", "DISK0", "active_time_percent", 96.5},
                              // 300 requests a second of 85.5 ms each
                              {"Disk", "DISK0", "average_queue_length", 25.65}}));
  // The tenth disk row opens the second disk, which shows that the blank disk before it gave a
  // full nine rows. A disk's own id is used unchanged, and usage that was not set reads 0.
  EXPECT_EQ(disks[9], Row("Disk", "nvme-Samsung_SSD_980_S64ANS0T1", "usage_percent", 0));

  const std::vector<Row> network(rows.begin() + 44, rows.begin() + 52);
  EXPECT_EQ(std::vector<Row>(network.begin(), network.begin() + 4),
            (std::vector<Row>{{"Network", "eth0", "throughput_mbps", 12},
                              {"Network", "eth0", "upload_mbps", 2},
                              {"Network", "eth0", "download_mbps", 10},
                              {"Network", "eth0", "latency_ms", 4.5}}));
  EXPECT_EQ(network[4], Row("Network", "", "throughput_mbps", 0));  // the name, never the id

  // A process gives three rows. Its disk, network and GPU figures are not among them and travel in
  // the process call checked below.
  EXPECT_EQ(std::vector<Row>(rows.begin() + 52, rows.end()),
            (std::vector<Row>{{"Process", "compiler", "cpu_percent", 85.5},
                              {"Process", "compiler", "memory_mb", 2'097'152},
                              {"Process", "compiler", "pid", 4242}}));
  // Processes leave the feed twice, as rows in the batch and as calls in this list. The size is
  // asserted first because the next line indexes the list.
  ASSERT_EQ(feed.processes.size(), 1u);
  const EngineProcessCall& call = feed.processes[0];
  EXPECT_EQ(call.name, "compiler");
  EXPECT_EQ(call.executable_path, "");
  EXPECT_DOUBLE_EQ(call.cpu_percent, 85.5);
  // 2'097'152 / 1024: the call is in megabytes, unlike the memory_mb row above.
  EXPECT_DOUBLE_EQ(call.memory_mb, 2048);
  EXPECT_DOUBLE_EQ(call.disk_rate, 3.25);
  EXPECT_DOUBLE_EQ(call.network_rate, 0.5);
  EXPECT_DOUBLE_EQ(call.gpu_percent, 1.5);
}

// Protobuf keeps apart a submessage that is absent and one that is present with all its fields at
// zero. The feed has to go by presence, since an idle part truly reads zero and its rows must
// still reach the engine.
TEST(EngineFeedTest, PresenceNotValuesDecidesASection) {
  struct Case {
    const char* name;
    TelemetrySnapshot snapshot;
    std::size_t rows;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", TelemetrySnapshot{}, 0});
  TelemetrySnapshot zero_cpu;
  zero_cpu.mutable_cpu();
  // Touching the mutable accessor is enough to make the section present. The four Overall rows
  // follow; there are no core rows because no core usage was added.
  cases.push_back({"cpu present with zeros", zero_cpu, 4});
  TelemetrySnapshot zero_ram;
  zero_ram.mutable_ram();
  cases.push_back({"ram present with zeros", zero_ram, 4});
  TelemetrySnapshot placeholders;
  placeholders.add_gpus();
  placeholders.add_storage_devices();
  placeholders.add_network_adapters();
  placeholders.add_top_processes();
  // One empty element in each list gives as many rows as a filled one: 5 for the GPU, 9 for the
  // disk, 4 for the adapter and 3 for the process, 21 together.
  cases.push_back({"one placeholder each", placeholders, 5 + 9 + 4 + 3});
  for (const Case& c : cases) {
    const EngineFeed feed = FlattenSnapshotForEngine(c.snapshot, 0);
    EXPECT_EQ(feed.batch.metrics.size(), c.rows) << c.name;
  }
}

TEST(EngineFeedTest, TheEngineReadsEveryFigureTheFeedSends) {
  // The workload record the engine builds from a whole batch: nothing the
  // bottleneck run compares is left at zero by a name the two sides spell apart.
  TelemetrySnapshot s = Workstation();
  s.mutable_gpus(1)->set_utilization_percent(97);  // the last adapter's load stands
  // The second disk now has both the larger rates and the later rows. Its active time stays 0, so
  // the busy figure expected below has to come from the first disk.
  s.mutable_storage_devices(1)->set_write_speed_mbps(2048);
  s.mutable_storage_devices(1)->set_read_speed_mbps(300);
  s.mutable_network_adapters(0)->set_upload_mbps(150);
  s.mutable_network_adapters(0)->set_link_speed_mbps(1000);  // the adapter without a speed sends no share
  Vantorix::CHE::StateMetrics metrics;
  // ApplySample is given the type, the metric name and the value but no component id, so the rows
  // of several disks or adapters fold into one figure. The order of the batch therefore matters
  // wherever a later row replaces an earlier one.
  for (const auto& m : FlattenSnapshotForEngine(s, 0).batch.metrics) {
    metrics.ApplySample(m.component_type, m.metric_name, m.value);
  }
  EXPECT_EQ(metrics.cpu_usage, 37.5);
  EXPECT_EQ(metrics.gpu_usage, 97);
  EXPECT_EQ(metrics.memory_usage, 48);
  EXPECT_EQ(metrics.disk_read_rate, 300);
  EXPECT_EQ(metrics.disk_write_rate, 2048);
  EXPECT_EQ(metrics.disk_busy_percent, 96.5);  // the busier of the two disks
  // The second disk feeds a 0 under this name after the first disk's 25.65, so a plain overwrite
  // would lose the value. The dereference needs the batch to have set it.
  EXPECT_DOUBLE_EQ(*metrics.disk_queue_average, 25.65);
  // The nameless second adapter sends a download of 0 after this one, and the 10 must survive it.
  EXPECT_EQ(metrics.network_in_rate, 10);
  EXPECT_EQ(metrics.network_out_rate, 150);
  // Upload is 150 of a 1000 Mbit/s link, 15 percent, against 1 percent for the download of 10.
  EXPECT_EQ(metrics.network_busy_percent, 15);  // the busier direction's share of the link
  EXPECT_EQ(metrics.process_count, 1);
}

TEST(EngineFeedTest, TheDisksBusiestProcessesJoinTheProcessorsAndCarryTheirRate) {
  // The disk figure is given in bytes a second and set both as the write rate and as the total. In
  // the calls it comes back in MiB a second: 4 << 20 bytes give 4.
  const auto process = [](std::uint32_t pid, const char* name, double cpu, double disk_bytes_per_sec) {
    hardware::ProcessInfo p;
    p.pid = pid;
    p.name = name;
    p.cpu_percent = cpu;
    p.disk_write_bytes_per_sec = disk_bytes_per_sec;
    p.disk_io_bytes_per_sec = disk_bytes_per_sec;
    return p;
  };
  // The processor's top list, then the disk's: a writer already listed is
  // fed once, the ones using almost no processor time are added after it.
  const std::vector<hardware::ProcessInfo> cpu = {process(10, "compiler", 90, 0), process(20, "writer", 5, 4 << 20)};
  const std::vector<hardware::ProcessInfo> disk = {process(30, "stress-ng-hdd", 0.5, 300.0 * (1 << 20)),
                                                   process(20, "writer", 5, 4 << 20),
                                                   process(31, "stress-ng-hdd", 0.4, 200.0 * (1 << 20))};
  TelemetrySnapshot s;
  for (const auto& p : FeedProcesses(cpu, disk)) ToProcessMetrics(p, s.add_top_processes());
  const EngineFeed feed = FlattenSnapshotForEngine(s, 0);
  std::vector<std::pair<std::string, double>> calls;
  for (const EngineProcessCall& c : feed.processes) calls.emplace_back(c.name, c.disk_rate);
  // The writer, pid 20, is in both lists and comes out once, at its place in the processor's list.
  // The two stress-ng-hdd processes share a name but not a pid and both stay, so the name alone
  // must not decide what counts as a repeat.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, double>>{
                       {"compiler", 0}, {"writer", 4}, {"stress-ng-hdd", 300}, {"stress-ng-hdd", 200}}));
  EXPECT_EQ(feed.batch.metrics.size(), 4u * 3);
  // Three rows to a process, so index 8 is the last row of the third one: the pid of the first
  // process taken from the disk's list.
  EXPECT_EQ(Rows(feed)[8], Row("Process", "stress-ng-hdd", "pid", 30));
}

TEST(EngineFeedTest, TheMemorysBusiestAndTheParentsOfUnlistedChildrenAreFedToo) {
  const auto process = [](std::uint32_t pid, const char* name, double cpu, double children, std::uint64_t mib) {
    hardware::ProcessInfo p;
    p.pid = pid;
    p.name = name;
    p.cpu_percent = cpu;
    p.children_cpu_percent = children;
    p.memory_mb = mib;
    return p;
  };
  // Twelve busy processes fill the processor's own top ten; far down the
  // view sit a shell whose short-lived children take 40 % and others with
  // smaller children shares; the memory's top list holds an idle hog. The
  // ten fed for the processor are the busiest with their children.
  std::vector<hardware::ProcessInfo> cpu;
  // Pids 100 to 111 with shares falling from 6.0 to 4.9 in steps of 0.1: pid 105 has 5.5, pid 106
  // has 5.4 and pid 107 has 5.3.
  for (std::uint32_t i = 0; i < 12; ++i) cpu.push_back(process(100 + i, "busy", 6.0 - 0.1 * i, 0, 10));
  cpu.push_back(process(200, "sh", 0.3, 40.0, 1));
  cpu.push_back(process(201, "make", 0.2, 6.0, 1));
  cpu.push_back(process(202, "cron", 0.1, 4.9, 1));
  cpu.push_back(process(203, "init", 0.0, 5.0, 1));
  cpu.push_back(process(204, "spawner", 0.0, 5.5, 1));  // ties with busy 105, listed after it
  cpu.push_back(process(300, "hog", 0.0, 0.0, 9000));
  const std::vector<hardware::ProcessInfo> memory = {process(300, "hog", 0.0, 0.0, 9000),
                                                     process(100, "busy", 6.0, 0, 10)};
  const auto fed = FeedProcesses(cpu, {}, memory);
  std::vector<std::uint32_t> pids;
  for (const auto& p : fed) pids.push_back(p.pid);
  // Own share plus children's gives 40.3 for pid 200, 6.2 for 201, then 6.0 down to 5.5 for 100 to
  // 105, 5.5 for 204 and 5.4 for 106, which fills the ten. Pids 202 and 203 reach just 5.0 and
  // fall out with 107. The tie at 5.5 keeps the order of the input. Pid 300 joins from the memory
  // list, whose pid 100 is already in.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{200, 201, 100, 101, 102, 103, 104, 105, 204, 106, 300}));

  TelemetrySnapshot s;
  for (const auto& p : fed) ToProcessMetrics(p, s.add_top_processes());
  const EngineFeed feed = FlattenSnapshotForEngine(s, 0);
  // The hog carries its memory (the call in megabytes); the shell its own
  // share plus its children's, in the call and in the row.
  EXPECT_EQ(feed.processes[10].name, "hog");
  // The hog's 9000 MiB must come back as 9000 after ToProcessMetrics and the flattening, so the
  // scaling by 1024 on the way in and the division on the way out have to cancel.
  EXPECT_DOUBLE_EQ(feed.processes[10].memory_mb, 9000.0);
  EXPECT_EQ(feed.processes[0].name, "sh");
  EXPECT_DOUBLE_EQ(feed.processes[0].cpu_percent, 40.3);
  EXPECT_EQ(Rows(feed)[0], Row("Process", "sh", "cpu_percent", 40.3));
  EXPECT_DOUBLE_EQ(feed.processes[2].cpu_percent, 6.0);

  // The fed share never exceeds the whole machine.
  const auto capped = FeedProcesses({process(1, "x", 70, 50, 1)}, {});
  // 70 of its own plus 50 from its children would be 120.
  EXPECT_DOUBLE_EQ(capped[0].cpu_percent, 100.0);
}

TEST(EngineFeedTest, ABatchsDiskRowsCoverItsOwnInterval) {
  // The user's snapshot keeps the disk task's reading (taken once a minute,
  // over its own interval, here during a burst); each batch's disk rows are
  // measured over the time since the previous batch. A five-second burst of
  // writes is one batch's reading; the next batch shows the disk calm.
  vantorix::testing::ScopedFixtureRoot root("storage-desktop");
  const auto write_stats = [&](const std::string& nvme) {
    // Opening the file truncates it, so it holds just this one device line. The stream is a
    // temporary, closed at the end of the statement, which puts the text on disk before the meter
    // reads it.
    std::ofstream(root.root() / "proc" / "diskstats") << " 259 0 nvme0n1 " << nvme << " 0 0 0 0 0 0\n";
  };
  TelemetrySnapshot s;
  StorageTelemetry* system = s.add_storage_devices();
  system->set_device_id("/");
  system->set_usage_percent(40);
  system->set_write_speed_mbps(900);
  system->set_active_time_percent(100);
  Vantorix::ManualClock clock;
  // The meter is given a pointer to the manual clock. The clock is declared first and so outlives
  // it, and time passes for the meter just when the test advances it.
  EngineDiskMeter meter(&clock);
  meter.NoteDiskReading(s);
  // Not a plain getter: each call takes one batch from the meter, which starts the next interval.
  // It must be called exactly once for each set of counters written.
  const auto disk_rows = [&] {
    std::vector<Row> rows;
    for (const Row& row : Rows(FlattenSnapshotForEngine(s, meter.TakeForBatch(), 0))) {
      if (std::get<0>(row) == "Disk") rows.push_back(row);
    }
    return rows;
  };
  write_stats("100 0 800 10 100 0 800 10 0 100 100");
  EXPECT_TRUE(disk_rows().empty());  // the first batch: no earlier reading
  clock.Advance(5s);
  // 50 MiB written in 500 writes taking 20000 ms, busy all 5 s, 4 in flight.
  write_stats("100 0 800 10 600 0 103200 20010 4 5100 20100");
  // From the counter differences: 103200 - 800 = 102400 sectors of 512 bytes are 50 MiB, over 5 s
  // 10 MiB a second. 20000 ms over 500 writes gives 40 ms each. 5000 ms busy out of 5000 is 100
  // percent, and 20000 ms of weighted time over 5000 ms is an average queue of 4. Usage comes from
  // the snapshot, whose write speed of 900 must not appear.
  const std::vector<Row> burst = {{"Disk", "/", "usage_percent", 40},      {"Disk", "/", "read_speed", 0},
                                  {"Disk", "/", "write_speed", 10},        {"Disk", "/", "io_throughput", 10},
                                  {"Disk", "/", "temperature", 0},         {"Disk", "/", "queue_length", 4},
                                  {"Disk", "/", "response_time", 40},      {"Disk", "/", "active_time_percent", 100},
                                  {"Disk", "/", "average_queue_length", 4}};
  EXPECT_EQ(disk_rows(), burst);
  clock.Advance(5s);
  write_stats("100 0 800 10 600 0 103200 20010 0 5100 20100");
  // The counters have not moved since the burst and nothing is in flight. No request completed in
  // this interval, so the response time has to be 0 and not the result of dividing by zero
  // requests. Usage still comes from the snapshot.
  const std::vector<Row> calm = {{"Disk", "/", "usage_percent", 40},      {"Disk", "/", "read_speed", 0},
                                 {"Disk", "/", "write_speed", 0},         {"Disk", "/", "io_throughput", 0},
                                 {"Disk", "/", "temperature", 0},         {"Disk", "/", "queue_length", 0},
                                 {"Disk", "/", "response_time", 0},       {"Disk", "/", "active_time_percent", 0},
                                 {"Disk", "/", "average_queue_length", 0}};
  EXPECT_EQ(disk_rows(), calm);
}

// The samples fit every batch early on, then the tens up to 100, then multiples of 50: 110 and 120
// are tens but lie past 100, so they are skipped, while 150 and 200 are logged. Zero and negative
// counts are not logged, although 0 divides evenly by both steps.
TEST(EngineFeedTest, LoggedBatches) {
  for (int n : {1, 2, 10, 20, 30, 100, 150, 200, 1000}) EXPECT_TRUE(ShouldLogFeedBatch(n)) << n;
  for (int n : {0, -1, 11, 19, 101, 110, 120, 149, 151}) EXPECT_FALSE(ShouldLogFeedBatch(n)) << n;
}

}  // namespace
}  // namespace vantorix::service
