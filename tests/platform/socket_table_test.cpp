// The kernel's socket tables read whole: /proc/net/tcp hands out whole lines
// per read, so a table longer than one read comes in several.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/socket_diag.h"
#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

TEST(ReadSocketTable, ListsEverySocketOfATableLongerThanOneRead) {
  // 200 listeners: some 30 KB of table, far more than one read hands out.
  std::vector<UniqueFd> listeners;
  std::set<std::uint64_t> inodes;
  for (int i = 0; i < 200; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.Valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(fd.Get(), 1), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd.Get(), &info), 0);
    inodes.insert(info.st_ino);
    listeners.push_back(std::move(fd));
  }
  const auto rows = ReadSocketTable("tcp");
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) inodes.erase(row.inode);
  EXPECT_TRUE(inodes.empty()) << inodes.size() << " of 200 listeners missing from " << rows->size() << " rows";
}

}  // namespace
}  // namespace vantorix::platform
