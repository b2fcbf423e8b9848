#include "Platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vantorix-atomic-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "a.conf";
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(target, "one\n", &error)) << error;
  ASSERT_TRUE(WriteFileAtomically(target, "two\n", &error)) << error;
  EXPECT_EQ(Slurp(target), "two\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  EXPECT_FALSE(WriteFileAtomically(dir_ / "missing" / "a.conf", "x", &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(AtomicFileTest, AFullDiskFailsAndKeepsTheOldFile) {
  const auto target = dir_ / "a.conf";
  ASSERT_TRUE(WriteFileAtomically(target, "old content\n", nullptr));
  // A file-size limit makes write(2) fail with EFBIG, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string error;
  const bool ok = WriteFileAtomically(target, std::string(4096, 'x'), &error);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  EXPECT_EQ(Slurp(target), "old content\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd a(fds[0]);
  UniqueFd writer(fds[1]);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(b.Get(), fds[0]);
  b.Reset();
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
  const int raw = writer.Release();
  EXPECT_FALSE(writer);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released, still open
  ::close(raw);
}

}  // namespace
}  // namespace vantorix::platform
