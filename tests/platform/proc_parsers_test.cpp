/*
 * Hands literal /proc text to the parsers and checks the fields they pick out, so the results do
 * not depend on the machine. The first two tests cover per-process files, the last one system-wide
 * files. Parsers of a single record return an empty optional for text they cannot use, while the
 * disk parser drops a bad line and keeps the rest.
 */
#include <gtest/gtest.h>

#include "Platform/proc_process.h"
#include "Platform/proc_system.h"

namespace vantorix::platform {
namespace {

// Continues a stat line from its seventh field, tty_nr; each case supplies the pid, name, state,
// parent, group and session before it. The fields checked below hold distinct values, so a parser
// that miscounts by one column fails.
constexpr const char* kStatTail =
    " 0 -1 4194560 100 0 0 0 1234 567 89 12 20 0 7 0 424242 100000000 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 "
    "0 17 0 0 0 0 0 0";

// The name may itself hold spaces and parentheses, so it runs from the first "(" to the last ")",
// and the other fields are counted from there. "(a) (b)" therefore gives the name "a) (b".
TEST(ParseProcStat, ReadsFieldsAroundAnyComm) {
  struct Case {
    std::string text;
    bool ok;
    std::string comm;
  } cases[] = {
      {std::string("42 (bash) S 7 1 1") + kStatTail, true, "bash"},
      {std::string("42 (a) (b) S 7 1 1") + kStatTail, true, "a) (b"},  // ')' inside the name
      {std::string("42 (with space) R 7 1 1") + kStatTail, true, "with space"},
      {std::string("42 () S 7 1 1") + kStatTail, true, ""},
      {"42 (short) S 7 1 1 0", false, ""},  // cut short
      {"", false, ""},
      {"garbage", false, ""},
      {std::string("x (bash) S 7 1 1") + kStatTail, false, ""},
  };
  for (const auto& c : cases) {
    const auto stat = ParseProcStat(c.text);
    ASSERT_EQ(stat.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(stat->pid, 42u);
    EXPECT_EQ(stat->comm, c.comm);
    EXPECT_EQ(stat->ppid, 7u);
    EXPECT_EQ(stat->utime_ticks, 1234u);
    EXPECT_EQ(stat->stime_ticks, 567u);
    EXPECT_EQ(stat->cutime_ticks, 89u);
    EXPECT_EQ(stat->cstime_ticks, 12u);
    EXPECT_EQ(stat->num_threads, 7u);
    EXPECT_EQ(stat->start_time_ticks, 424242u);
    EXPECT_EQ(stat->rss_pages, 2560u);
  }
}

TEST(ParseProcFiles, StatusStatmIoAndCmdline) {
  const auto status = ParseProcStatus(
      "Name:\tx y\nPPid:\t3\nVmRSS:\t  1024 kB\nRssAnon:\t512 kB\nRssShmem:\t8 kB\n"
      "Threads:\t4\nbogus line\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "x y");
  EXPECT_EQ(status->ppid, 3u);
  EXPECT_EQ(status->vm_rss_bytes, 1024u * 1024);
  EXPECT_EQ(status->rss_anon_bytes, 512u * 1024);
  EXPECT_EQ(status->rss_shmem_bytes, 8u * 1024);
  EXPECT_EQ(status->threads, 4u);
  EXPECT_FALSE(ParseProcStatus(""));

  // statm counts pages: the second field, 50, and the sixth, 30, are multiplied by the page size
  // passed in.
  const auto statm = ParseProcStatm("100 50 10 5 0 30 0\n", 4096);
  ASSERT_TRUE(statm);
  EXPECT_EQ(statm->resident_bytes, 50u * 4096);
  EXPECT_EQ(statm->data_bytes, 30u * 4096);
  EXPECT_FALSE(ParseProcStatm("1 2 x", 4096));

  // rchar and wchar hold other numbers, so taking them for read_bytes and write_bytes would show.
  const auto io = ParseProcIo("rchar: 10\nwchar: 20\nsyscr: 1\nread_bytes: 4096\nwrite_bytes: 8192\n");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->read_bytes, 4096u);
  EXPECT_EQ(io->write_bytes, 8192u);
  EXPECT_FALSE(ParseProcIo("nothing here"));

  using V = std::vector<std::string>;
  // The explicit length of 13 keeps the embedded NULs, which would otherwise cut the string after
  // "/bin/a". Two NULs in a row mean an empty argument, which is kept; the last NUL ends "y" and
  // starts nothing new.
  EXPECT_EQ(ParseCmdline(std::string("/bin/a\0-x\0\0y\0", 13)), (V{"/bin/a", "-x", "", "y"}));
  EXPECT_EQ(ParseCmdline(""), V{});
}

TEST(ParseSystemFiles, StatMeminfoDiskstatsNetDev) {
  const auto stat = ParseSystemStat(
      "cpu  10 1 5 80 2 3 4 0 0 0\ncpu0 5 0 2 40 1 1 2 0 0 0\ncpu1 5 1 3 40 1 2 2 0 0 0\nctxt 99\nprocs_running 3\n");
  ASSERT_TRUE(stat);
  // The sum over the "cpu" line: 10 + 1 + 5 + 80 + 2 + 3 + 4 = 105. The per-CPU lines must not be
  // added to it.
  EXPECT_EQ(stat->total.Total(), 105u);
  EXPECT_EQ(stat->per_cpu.size(), 2u);
  EXPECT_EQ(stat->per_cpu[1].softirq, 2u);
  EXPECT_EQ(stat->context_switches, 99u);
  EXPECT_FALSE(ParseSystemStat("ctxt 5\n"));

  const auto mem = ParseMemInfo("MemTotal: 2048 kB\nMemAvailable: 1024 kB\nCommitted_AS: 10 kB\nHugePages_Total: 0\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->mem_total_bytes, 2048u * 1024);
  EXPECT_EQ(mem->mem_available_bytes, 1024u * 1024);
  EXPECT_EQ(mem->committed_as_bytes, 10u * 1024);
  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n"));

  // The two disk lines differ in length, 15 counters for sda and 11 for sda1, and both must be
  // accepted.
  const auto disks = ParseDiskStats(
      "   8       0 sda 100 2 800 50 200 3 1600 70 0 120 130 0 0 0 0\n"
      "   8       1 sda1 10 0 80 5 20 0 160 7 1 12 13\n"
      "broken line\n");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].device, "sda");
  EXPECT_EQ(disks[0].sectors_written, 1600u);
  EXPECT_EQ(disks[0].weighted_io_ms, 130u);
  EXPECT_EQ(disks[1].ios_in_progress, 1u);

  // Both heading lines are skipped. "eth0:5" has no space after the colon, so the name has to be
  // split off at the colon and not at white space.
  const auto net = ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      "  eth0:5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n");
  ASSERT_EQ(net.size(), 2u);
  EXPECT_EQ(net[0].interface, "lo");
  EXPECT_EQ(net[0].tx_bytes, 2000u);
  EXPECT_EQ(net[1].interface, "eth0");
  EXPECT_EQ(net[1].rx_bytes, 5u);

  EXPECT_DOUBLE_EQ(*ParseUptime("1000.50 3000.00\n"), 1000.5);
  // The number after the slash in "2/345" is the thread total; the one before it counts those
  // runnable now.
  EXPECT_EQ(*ParseLoadAvgThreads("0.1 0.2 0.3 2/345 999\n"), 345u);
  EXPECT_EQ(*ParseFileNr("1234\t0\t9999\n"), 1234u);
}

}  // namespace
}  // namespace vantorix::platform
