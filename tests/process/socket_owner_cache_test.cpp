// Socket holders placed once and looked up again only when something changed,
// against real sockets of this process and of children.
#include "Core/hardware-monitoring/process-monitoring/socket_owner_cache.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "Platform/paths.h"
#include "Platform/unique_fd.h"

namespace vantorix::hardware {
namespace {

constexpr std::int64_t kMinuteNs = 60'000'000'000;

std::uint64_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

std::uint32_t OwnerOf(const std::unordered_map<std::uint64_t, std::uint32_t>& owners, std::uint64_t inode) {
  const auto it = owners.find(inode);
  return it == owners.end() ? 0 : it->second;
}

TEST(SocketOwnerCache, ScansOnlyForNewSocketsOrWhenTheScanIsOld) {
  platform::SetSystemRoot("/");
  const auto self = static_cast<std::uint32_t>(::getpid());
  platform::UniqueFd first(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(first);
  const std::uint64_t first_inode = InodeOf(first.Get());
  SocketOwnerCache cache(kMinuteNs);

  EXPECT_EQ(OwnerOf(cache.Resolve({first_inode, 0}, 1), first_inode), self);
  EXPECT_EQ(cache.Scans(), 1u);
  // Nothing changed: answered from the map.
  EXPECT_EQ(OwnerOf(cache.Resolve({first_inode}, 2), first_inode), self);
  EXPECT_EQ(cache.Scans(), 1u);

  // A socket the last scan did not see.
  platform::UniqueFd second(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(second);
  const std::uint64_t second_inode = InodeOf(second.Get());
  EXPECT_EQ(OwnerOf(cache.Resolve({first_inode, second_inode}, 3), second_inode), self);
  EXPECT_EQ(cache.Scans(), 2u);

  // An inode no process holds is remembered as such, not scanned for again.
  const std::uint64_t unheld = 1;  // no socket has inode 1
  cache.Resolve({first_inode, second_inode, unheld}, 4);
  EXPECT_EQ(cache.Scans(), 3u);
  EXPECT_EQ(OwnerOf(cache.Resolve({first_inode, second_inode, unheld}, 5), unheld), 0u);
  EXPECT_EQ(cache.Scans(), 3u);

  // A minute after the scan: a holder may have passed a socket on unseen.
  cache.Resolve({first_inode}, 4 + kMinuteNs);
  EXPECT_EQ(cache.Scans(), 4u);
}

// A socket shared with a child stays open when its first holder exits (a
// server that daemonises, a launcher that hands over): the cache notices the
// holder it named is gone and places the socket with the child.
TEST(SocketOwnerCache, SocketOfAnExitedHolderMovesToTheProcessStillHoldingIt) {
  platform::SetSystemRoot("/");
  int report[2];  // holder -> test: the socket's inode, then the child's pid
  int go[2];      // test -> holder: fork and exit; closed: the child exits too
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(report[0]);
    ::close(go[1]);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::uint64_t inode = InodeOf(fd);
    if (::write(report[1], &inode, sizeof(inode)) != sizeof(inode)) ::_exit(1);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
      [[maybe_unused]] const ssize_t end = ::read(go[0], &c, 1);  // until the test closes its end
      ::_exit(0);
    }
    const auto child_pid = static_cast<std::int32_t>(child);
    const bool reported = ::write(report[1], &child_pid, sizeof(child_pid)) == sizeof(child_pid);
    ::_exit(reported ? 0 : 1);
  }
  ::close(report[1]);
  ::close(go[0]);
  std::uint64_t inode = 0;
  ASSERT_EQ(::read(report[0], &inode, sizeof(inode)), static_cast<ssize_t>(sizeof(inode)));

  SocketOwnerCache cache(kMinuteNs);
  EXPECT_EQ(OwnerOf(cache.Resolve({inode}, 1), inode), static_cast<std::uint32_t>(holder));

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  std::int32_t child = 0;
  ASSERT_EQ(::read(report[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);

  EXPECT_EQ(OwnerOf(cache.Resolve({inode}, 2), inode), static_cast<std::uint32_t>(child));
  EXPECT_EQ(cache.Scans(), 2u);
  ::close(go[1]);  // the child exits; init reaps it
  ::close(report[0]);
}

}  // namespace
}  // namespace vantorix::hardware
