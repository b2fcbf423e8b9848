#include "Core/hardware-monitoring/process-monitoring/process_security_checker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/process-monitoring/process_security_heuristics.h"
#include "Core/hardware-monitoring/process-monitoring/process_security_signals.h"
#include "Platform/dns_query.h"
#include "Platform/paths.h"
#include "support/build_paths.h"
#include "support/call_latch.h"
#include "support/dns_stub.h"
#include "support/wait_until.h"

namespace vantorix::hardware {
namespace {

namespace fs = std::filesystem;
using Reply = vantorix::testing::DnsStub::Reply;
constexpr const char* kZone = "hashes.test";

// A private copy of the fixture system root, so tests may change files in it.
class SecuritySysroot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantorix-security-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::copy(std::string(VANTORIX_FIXTURES_DIR) + "/security-sysroot", root_, fs::copy_options::recursive);
    platform::SetSystemRoot(root_);
  }
  void TearDown() override {
    platform::SetDnsServer(std::nullopt);
    platform::SetSystemRoot("/");
    fs::remove_all(root_);
  }

  static bool WaitForVerdict(ProcessSecurityChecker& checker, const std::string& path) {
    return vantorix::testing::WaitUntil([&] { return checker.IsCached(path); }, std::chrono::seconds(5));
  }
  std::string Examine(ProcessSecurityChecker& checker, const std::string& path) {
    checker.Enqueue(0, fs::path(path).filename().string(), path, "test");
    EXPECT_TRUE(WaitForVerdict(checker, path)) << path;
    return checker.GetVerdict(path);
  }

  fs::path root_;
};

TEST(DecideVerdict, CountsSignalsAgainstTheChecksThatAnswered) {
  struct Case {
    SecuritySignals s;  // clean, signed, entropy, behaviour, trusted, hash computed, registry answer
    const char* verdict;
  } cases[] = {
      {{true, true, 6.5, false, true, true, 1}, "SAFE"},            // nothing against it
      {{true, false, 6.0, false, false, true, 1}, "SAFE"},          // 2 of 6
      {{true, false, 6.0, false, false, true, -1}, "SUSPICIOUS"},   // 2 of 5: registry silent
      {{true, false, 6.0, false, false, false, -1}, "SUSPICIOUS"},  // 2 of 5: no digest
      {{true, false, 6.0, false, false, true, 0}, "SUSPICIOUS"},    // listed: 3 of 6
      {{true, true, 6.0, false, false, true, 0}, "SAFE"},           // listed, but 2 of 6
      {{true, true, 6.0, true, true, true, -1}, "SAFE"},            // 1 of 5
      {{true, true, 7.6, false, true, true, 1}, "SUSPICIOUS"},      // packed
      {{false, true, 1.0, false, true, true, 1}, "SUSPICIOUS"},     // content-scan detection
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(DecideVerdict(cases[i].s), cases[i].verdict) << i;
}

TEST_F(SecuritySysroot, FixtureFilesGetTheVerdictsOfTheirProvenance) {
  {
    ProcessSecurityChecker offline;                                  // no hash registry configured
    EXPECT_EQ(Examine(offline, "/usr/bin/goodtool"), "SAFE");        // packaged, matching, Debian
    EXPECT_EQ(Examine(offline, "/usr/lib/toolkit/helper"), "SAFE");  // packaged, matching, other vendor
    EXPECT_EQ(Examine(offline, "/usr/bin/tampered"), "SUSPICIOUS");  // packaged but modified
    EXPECT_EQ(Examine(offline, "/home/user/Downloads/report.pdf.exe"), "SUSPICIOUS");  // unknown
    EXPECT_EQ(Examine(offline, "/tmp/worker"), "SUSPICIOUS");  // only a removed package lists it
    EXPECT_EQ(Examine(offline, "/usr/bin/missing"), "SUSPICIOUS");
  }

  // A registry that knows neither file answers, so two signals of six pass.
  vantorix::testing::DnsStub stub([](const std::string&) { return Reply::kNameError; });
  platform::SetDnsServer(platform::DnsServer{"127.0.0.1", stub.port()});
  ProcessSecurityChecker online(SecurityCheckSettings{kZone, std::chrono::seconds(1), {}});
  EXPECT_EQ(Examine(online, "/usr/bin/tampered"), "SAFE");
  EXPECT_EQ(Examine(online, "/home/user/Downloads/report.pdf.exe"), "SAFE");
  ASSERT_EQ(stub.Queries().size(), 2u);
  for (const auto& q : stub.Queries()) {
    ASSERT_EQ(q.size(), 64u + 1 + 1 + std::string(kZone).size()) << q;
    EXPECT_EQ(q[32], '.');
    EXPECT_TRUE(q.ends_with(std::string(".") + kZone));
  }
}

TEST_F(SecuritySysroot, FlaggedProcessIsQueriedOnceAndItsVerdictReplacesTheTests) {
  const std::string path = "/home/user/Downloads/report.pdf.exe";
  const std::string hash = ComputeFileSha256(path, nullptr);
  ASSERT_EQ(hash.size(), 64u);
  vantorix::testing::DnsStub stub([](const std::string&) { return Reply::kListed; });
  platform::SetDnsServer(platform::DnsServer{"127.0.0.1", stub.port()});
  ProcessSecurityChecker checker(SecurityCheckSettings{kZone, std::chrono::seconds(1), {}});

  ProcessInfo record;
  record.pid = 4242;
  record.name = "report.pdf.exe";
  record.executable_path = path;
  record.security_status = "SAFE";
  AnalyzeProcessSecurity(record, &checker);
  EXPECT_EQ(record.security_status, "CHECKING");
  EXPECT_EQ(record.security_reason, "Double file extension detected - common malware disguise");
  for (int refresh = 0; refresh < 5; ++refresh) AnalyzeProcessSecurity(record, &checker);  // still pending: no re-queue
  ASSERT_TRUE(WaitForVerdict(checker, path));

  record.security_reason.clear();
  AnalyzeProcessSecurity(record, &checker);
  EXPECT_EQ(record.security_status, "SUSPICIOUS");
  EXPECT_EQ(record.security_reason, "");  // the verdict does not touch the reason
  AnalyzeProcessSecurity(record, &checker);
  checker.Enqueue(1, "again", path, "again");  // decided: nothing queued

  ASSERT_EQ(stub.Queries(), (std::vector<std::string>{hash.substr(0, 32) + "." + hash.substr(32) + "." + kZone}));
}

TEST_F(SecuritySysroot, ReplacedFileIsExaminedAgain) {
  const std::string path = "/home/user/Downloads/report.pdf.exe";
  vantorix::testing::DnsStub stub([](const std::string&) { return Reply::kNameError; });
  platform::SetDnsServer(platform::DnsServer{"127.0.0.1", stub.port()});
  ProcessSecurityChecker checker(SecurityCheckSettings{kZone, std::chrono::seconds(1), {}});
  EXPECT_EQ(Examine(checker, path), "SAFE");

  // Same path, new contents (and a new inode, as an installer's rename gives).
  const fs::path file = root_ / "home/user/Downloads/report.pdf.exe";
  {
    std::ofstream out(root_ / "replacement", std::ios::binary);
    for (int i = 0; i < 65536; ++i) out.put(static_cast<char>(i * 7919 % 256));  // entropy 8.0
  }
  fs::rename(root_ / "replacement", file);
  EXPECT_FALSE(checker.IsCached(path));
  EXPECT_EQ(Examine(checker, path), "SUSPICIOUS");
  EXPECT_EQ(stub.Queries().size(), 2u);
}

TEST_F(SecuritySysroot, LinksFifosAndDevicesAreNotRead) {
  fs::create_directories(root_ / "tmp/evil");
  fs::create_symlink("/dev/zero", root_ / "tmp/evil/zero");
  ASSERT_EQ(::mkfifo((root_ / "tmp/evil/fifo").c_str(), 0600), 0);
  fs::create_symlink(root_ / "usr/bin/goodtool", root_ / "tmp/evil/good-link");
  ProcessSecurityChecker checker;
  EXPECT_EQ(Examine(checker, "/tmp/evil/zero"), "SUSPICIOUS");
  EXPECT_EQ(Examine(checker, "/tmp/evil/fifo"), "SUSPICIOUS");
  EXPECT_EQ(Examine(checker, "/tmp/evil/good-link"), "SUSPICIOUS");  // a link is not its target
  EXPECT_EQ(CalculateFileEntropy("/tmp/evil/zero", nullptr), 0.0);
  EXPECT_EQ(ComputeFileSha256("/tmp/evil/fifo", nullptr), "");
}

TEST_F(SecuritySysroot, EntropyOfKnownContents) {
  {
    std::ofstream out(root_ / "tmp/uniform", std::ios::binary);
    for (int i = 0; i < 256 * 64; ++i) out.put(static_cast<char>(i % 256));
  }
  std::ofstream(root_ / "tmp/same") << std::string(10000, 'x');
  std::ofstream(root_ / "tmp/empty");
  EXPECT_DOUBLE_EQ(CalculateFileEntropy("/tmp/uniform", nullptr), 8.0);
  EXPECT_DOUBLE_EQ(CalculateFileEntropy("/tmp/same", nullptr), 0.0);
  EXPECT_DOUBLE_EQ(CalculateFileEntropy("/tmp/empty", nullptr), 0.0);
  EXPECT_EQ(ComputeFileSha256("/tmp/empty", nullptr),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SecuritySysroot, ShellParentsAndHandleFloodsAreBehaviourSignals) {
  auto make_process = [&](std::uint32_t pid, std::uint32_t ppid, const std::string& comm, int fds) {
    const fs::path dir = root_ / "proc" / std::to_string(pid);
    fs::create_directories(dir / "fd");
    std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << ppid
                                << " 1 1 0 -1 4194304 100 0 0 0 5 3 0 0 20 0 1 0 12345 1000000 250 "
                                   "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    std::ofstream(dir / "comm") << comm << "\n";
    for (int i = 0; i < fds; ++i) std::ofstream(dir / "fd" / std::to_string(i));
  };
  make_process(10, 0, "init", 0);
  make_process(11, 10, "CMD.EXE", 0);
  make_process(12, 10, "powershell.exe", 0);
  make_process(13, 10, "bash", 0);
  make_process(20, 11, "child of cmd", 3);
  make_process(21, 12, "child) of (ps", 3);
  make_process(22, 13, "child of bash", 3);
  make_process(23, 13, "busy", 2001);
  make_process(24, 13, "flood", 5001);
  struct Case {
    std::uint32_t pid;
    bool suspicious;
  } cases[] = {{20, true}, {21, true}, {22, false}, {23, false}, {24, true}, {10, false}, {99, false}};
  for (const auto& c : cases) EXPECT_EQ(CheckProcessBehavior(c.pid), c.suspicious) << c.pid;
}

TEST_F(SecuritySysroot, AStopBetweenTwoBlocksEndsTheLongReadsAtThatBlock) {
  // 64 blocks of 8 KiB; the stop arrives after the third block.
  std::string bytes(64 * 8192, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(root_ / "tmp/blocks", std::ios::binary) << bytes;
  struct Case {
    const char* name;
    std::function<bool(const KeepGoing&)> check;  // true when the check gave an answer
  } cases[] = {
      {"entropy", [](const KeepGoing& k) { return CalculateFileEntropy("/tmp/blocks", k) > 0.0; }},
      {"digest", [](const KeepGoing& k) { return !ComputeFileSha256("/tmp/blocks", k).empty(); }},
  };
  for (const auto& c : cases) {
    int asked = 0;
    EXPECT_TRUE(c.check([&] { return ++asked > 0; })) << c.name;  // uninterrupted: an answer
    EXPECT_EQ(asked, 64) << c.name;                               // asked before every block
    asked = 0;
    EXPECT_FALSE(c.check([&] { return ++asked <= 3; })) << c.name;  // a stop gives no answer
    EXPECT_EQ(asked, 4) << c.name;                                  // and no block after it
  }
}

// The file status of one path held on a latch, as a network mount that went
// away holds stat(); every other path passes to the real call.
class HungFileStatus {
 public:
  explicit HungFileStatus(std::string path) : path_(platform::SysPath(path)) {}

  std::function<std::optional<platform::FileIdentity>(const fs::path&)> Call() {
    return [this](const fs::path& path) {
      if (path == path_) latch_.Pass();
      return platform::StatRegularFile(path);
    };
  }
  void Arm() { latch_.Arm(); }
  void Release() { latch_.Release(); }
  bool Hanging() { return latch_.Held() > 0; }

 private:
  fs::path path_;
  vantorix::testing::CallLatch latch_{false};
};

TEST_F(SecuritySysroot, AHungFileStatusHoldsUpNeitherOtherQueueingNorTheVerdicts) {
  const std::string hung = "/usr/bin/goodtool";
  const std::string other = "/home/user/Downloads/report.pdf.exe";
  HungFileStatus status(hung);
  SecurityCheckSettings settings;
  settings.stat_file = status.Call();
  ProcessSecurityChecker checker(settings);
  EXPECT_EQ(Examine(checker, hung), "SAFE");

  // Queueing the decided path again looks at its file, which now hangs.
  status.Arm();
  std::thread refresh([&] { checker.Enqueue(1, "goodtool", hung, "again"); });
  const bool hanging = vantorix::testing::WaitUntil([&] { return status.Hanging(); }, std::chrono::seconds(5));
  EXPECT_TRUE(hanging);

  // Meanwhile another path is queued and the verdicts are read, on a thread
  // of their own so that a checker that blocks here fails at the deadline.
  std::atomic<bool> answered{false};
  std::string verdict;
  std::thread view;
  if (hanging) {
    view = std::thread([&] {
      checker.Enqueue(2, "report.pdf.exe", other, "test");
      verdict = checker.GetVerdict(hung);
      answered = true;
    });
    const bool unblocked = vantorix::testing::WaitUntil([&] { return answered.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(unblocked) << "queueing or reading waited on a hung file status";
    if (unblocked) {
      EXPECT_EQ(verdict, "SAFE");
      EXPECT_TRUE(WaitForVerdict(checker, other));  // the worker stores its verdict as well
      EXPECT_EQ(checker.GetVerdict(other), "SUSPICIOUS");
    }
  }
  // Released before any thread is joined: each may wait on the hung status.
  status.Release();
  refresh.join();
  if (view.joinable()) view.join();
}

// A busy machine runs programs from /tmp by the thousand (builds, test
// suites): the verdicts kept and the checks waiting stay within their bounds,
// the least recently asked-for verdict going first.
TEST_F(SecuritySysroot, TheVerdictsKeptAndTheChecksWaitingStayWithinTheirBounds) {
  fs::create_directories(root_ / "tmp/build");
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    paths.push_back("/tmp/build/test-" + std::to_string(i));
    std::ofstream(root_ / ("tmp/build/test-" + std::to_string(i))) << "program " << i;
  }
  SecurityCheckSettings settings;
  settings.max_verdicts = 4;
  ProcessSecurityChecker checker(settings);
  for (int i = 0; i < 4; ++i) Examine(checker, paths[i]);
  EXPECT_EQ(checker.CachedVerdictCount(), 4u);
  (void)checker.GetVerdict(paths[0]);  // asked for again: the newest use
  for (int i = 4; i < 12; ++i) {
    Examine(checker, paths[i]);
    EXPECT_LE(checker.CachedVerdictCount(), 4u);
  }
  EXPECT_EQ(checker.CachedVerdictCount(), 4u);
  for (int i = 8; i < 12; ++i) EXPECT_TRUE(checker.IsCached(paths[i])) << paths[i];
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(checker.IsCached(paths[i])) << paths[i];
  // The touch kept paths[0] past the next four, not past all eight.
  ProcessSecurityChecker touched(settings);
  for (int i = 0; i < 4; ++i) Examine(touched, paths[i]);
  (void)touched.GetVerdict(paths[0]);
  for (int i = 4; i < 7; ++i) Examine(touched, paths[i]);
  EXPECT_TRUE(touched.IsCached(paths[0]));
  EXPECT_FALSE(touched.IsCached(paths[1]));

  // The worker held on its first file: two more may wait, the rest are refused.
  HungFileStatus status(paths[0]);
  SecurityCheckSettings queued;
  queued.stat_file = status.Call();
  queued.max_queued = 2;
  ProcessSecurityChecker busy(queued);
  status.Arm();
  busy.Enqueue(0, "test-0", paths[0], "test");
  ASSERT_TRUE(vantorix::testing::WaitUntil([&] { return status.Hanging(); }, std::chrono::seconds(5)));
  for (int i = 1; i < 6; ++i) busy.Enqueue(0, "test", paths[i], "test");
  status.Release();
  EXPECT_TRUE(WaitForVerdict(busy, paths[2]));
  EXPECT_TRUE(busy.IsCached(paths[1]));
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(busy.IsCached(paths[i])) << paths[i];
  EXPECT_EQ(Examine(busy, paths[3]), "SUSPICIOUS");  // refused once, queued at the next ask
}

TEST_F(SecuritySysroot, StopEndsTheWorkerAndDropsTheQueue) {
  // A large sparse file keeps the worker busy while Stop arrives.
  { std::ofstream out(root_ / "tmp/big"); }
  fs::resize_file(root_ / "tmp/big", 1ull << 30);
  ProcessSecurityChecker checker;
  checker.Enqueue(0, "big", "/tmp/big", "test");
  checker.Enqueue(0, "worker", "/tmp/worker", "test");
  checker.Stop();
  checker.Stop();  // a second call does nothing
  EXPECT_FALSE(checker.IsCached("/tmp/big"));
  EXPECT_FALSE(checker.IsCached("/tmp/worker"));
  EXPECT_EQ(checker.GetVerdict("/tmp/worker"), "SAFE");  // never examined
}

}  // namespace
}  // namespace vantorix::hardware
