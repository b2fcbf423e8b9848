// Socket diagnostics against real loopback sockets, and the sockstat parser.
#include "Platform/socket_diag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/paths.h"
#include "Platform/unique_fd.h"
#include "support/loopback_pair.h"

namespace vantorix::platform {
namespace {

using testing::LoopbackPair;
using testing::MakeLoopbackPair;

// The expected triple is IPv4 sockets in use, allocated sockets and IPv6 sockets in use: "inuse 5
// ... alloc 8" with "TCP6: inuse 3" gives {5, 8, 3}. A missing IPv6 text counts as 0, as on a
// machine without IPv6, while a missing or broken TCP line makes the whole result nullopt, so that
// a failed read cannot pass for zero sockets.
TEST(Sockstat, ParsesTheTcpCountsOfBothFamilies) {
  const std::string v4 =
      "sockets: used 190\nTCP: inuse 5 orphan 0 tw 2 alloc 8 mem 1\nUDP: inuse 2 mem 0\nRAW: inuse 0\n";
  const struct {
    const char* name;
    std::string sockstat;
    std::string sockstat6;
    std::optional<TcpSocketCounts> expected;
  } kCases[] = {
      {"both", v4, "TCP6: inuse 3\nUDP6: inuse 1\n", TcpSocketCounts{5, 8, 3}},
      {"no IPv6", v4, "", TcpSocketCounts{5, 8, 0}},
      {"no TCP line", "sockets: used 190\nUDP: inuse 2 mem 0\n", "TCP6: inuse 3\n", std::nullopt},
      {"TCP line cut short", "TCP: inuse 5 orphan 0 tw 2\n", "", std::nullopt},
      {"not a number", "TCP: inuse x orphan 0 tw 2 alloc 8 mem 1\n", "", std::nullopt},
      {"empty", "", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseSockstat(c.sockstat, c.sockstat6), c.expected) << c.name;
  }
}

TEST(Sockstat, TheLiveCountsIncludeOurListener) {
  // The listener below exists in the running system, so the counts have to be read from there and
  // not from a test's own root.
  SetSystemRoot("/");
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one and the test cannot collide with another
  // listener.
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  const auto counts = ReadTcpSocketCounts();
  ASSERT_TRUE(counts.has_value());
  // Other processes have sockets too, so the count has a lower bound but no exact value.
  EXPECT_GE(counts->in_use_ipv4, 1u);
  EXPECT_GE(counts->allocated, 1u);
}

// The inode that fstat gives for a socket is the one the kernel's socket tables show, which makes
// it the key for finding our own ends among all others. A failed fstat gives 0.
std::uint64_t InodeOf(const UniqueFd& fd) {
  struct stat st {};
  return ::fstat(fd.Get(), &st) == 0 ? st.st_ino : 0;
}

// Sends and receives in turn on one thread. Both calls are non-blocking because a blocking send
// would wait for ever once the buffers are full, with nobody left to read. It returns when the
// server end has read all the bytes, so the counters compared afterwards are complete.
void Transfer(const LoopbackPair& pair, std::size_t bytes) {
  std::vector<char> chunk(65536, 'x');
  std::size_t sent = 0, received = 0;
  while (received < bytes) {
    if (sent < bytes) {
      const ssize_t n = ::send(pair.client.Get(), chunk.data(), std::min(chunk.size(), bytes - sent), MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    const ssize_t r = ::recv(pair.server.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (r > 0) received += static_cast<std::size_t>(r);
  }
}

// The result points into the vector passed in, so it is valid only until that vector is changed or
// destroyed; nullptr means no socket has this inode.
const TcpSocketTraffic* Find(const std::vector<TcpSocketTraffic>& sockets, std::uint64_t inode) {
  for (const auto& s : sockets) {
    if (s.inode == inode) return &s;
  }
  return nullptr;
}

// The exact lookups give what a dump gives for the sockets asked about, and
// leave out the ones that have gone.
TEST(SocketDiag, ExactLookupsFollowKnownSocketsAndDropClosedOnes) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    LoopbackPair pair;
    if (!MakeLoopbackPair(family, pair)) {
      // Failing to make a pair is accepted for IPv6 alone; for IPv4 the assertion ends the test.
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // a machine without IPv6
    }
    auto diag = SocketDiag::Open();
    ASSERT_TRUE(diag.has_value());
    const auto dump = diag->DumpTcp(family);
    ASSERT_TRUE(dump.has_value());
    const TcpSocketTraffic* client = Find(*dump, InodeOf(pair.client));
    const TcpSocketTraffic* server = Find(*dump, InodeOf(pair.server));
    const TcpSocketTraffic* listener = Find(*dump, InodeOf(pair.listener));
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->state, 10);
    // Copies, so the query keeps its input whatever becomes of the sockets and the later answers.
    const std::vector<TcpSocketTraffic> known = {*client, *server, *listener};

    // More than one chunk holds: 1500000 bytes need at least 23 sends of up to 65536.
    constexpr std::size_t kBytes = 1'500'000;
    Transfer(pair, kBytes);
    auto answer = diag->QueryTcp(known);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 3u);
    const TcpSocketTraffic* client_now = Find(*answer, client->inode);
    const TcpSocketTraffic* server_now = Find(*answer, server->inode);
    ASSERT_NE(client_now, nullptr);
    ASSERT_NE(server_now, nullptr);
    // The counters are compared with their values in the dump, so only this transfer is measured.
    EXPECT_EQ(client_now->bytes_sent - client->bytes_sent, kBytes);
    EXPECT_EQ(server_now->bytes_received - server->bytes_received, kBytes);
    EXPECT_EQ(client_now->family, family);

    // The server end closes first, so the client end is left without a
    // process-held peer; the server end is gone (or a TIME_WAIT remnant held by no one).
    pair.server.Reset();
    // Assigning the new answer ends the life of what client_now and server_now point to; client
    // and server point into the dump and stay usable.
    answer = diag->QueryTcp(known);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Find(*answer, server->inode), nullptr);
    EXPECT_NE(Find(*answer, client->inode), nullptr);
    pair.client.Reset();
    pair.listener.Reset();
    answer = diag->QueryTcp(known);
    ASSERT_TRUE(answer.has_value());
    // Sockets that have gone are simply absent: the query still succeeds, with an empty list.
    EXPECT_TRUE(answer->empty());
  }
}

TEST(SocketDiag, ManyKnownSocketsAreAnsweredAcrossBatches) {
  // Client and server ends of 100 pairs make 200 sockets to ask about, and the answer must hold
  // each one whichever batch it came from.
  std::vector<LoopbackPair> pairs(100);
  for (auto& pair : pairs) ASSERT_TRUE(MakeLoopbackPair(AF_INET, pair));
  auto diag = SocketDiag::Open();
  ASSERT_TRUE(diag.has_value());
  const auto dump = diag->DumpTcp(AF_INET);
  ASSERT_TRUE(dump.has_value());
  std::vector<TcpSocketTraffic> known;
  for (const auto& pair : pairs) {
    for (const UniqueFd* fd : {&pair.client, &pair.server}) {
      const TcpSocketTraffic* socket = Find(*dump, InodeOf(*fd));
      ASSERT_NE(socket, nullptr);
      known.push_back(*socket);
    }
  }
  const auto answer = diag->QueryTcp(known);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), known.size());
  for (const auto& socket : known) EXPECT_NE(Find(*answer, socket.inode), nullptr) << socket.inode;
  // Asking about no sockets succeeds too, so a caller with an empty list need not treat it as a
  // failure.
  EXPECT_TRUE(diag->QueryTcp({}).has_value());
}

// The table is read to its end: procfs hands out only the whole rows that
// fit each read, so a short read is not the end of the file.
TEST(SocketTable, ATableOfManyReadsHasEveryRow) {
  SetSystemRoot("/");
  std::vector<LoopbackPair> pairs(150);  // 450 rows, some 70 KiB of text
  for (auto& pair : pairs) ASSERT_TRUE(MakeLoopbackPair(AF_INET, pair));
  const auto rows = ReadSocketTable("tcp");
  ASSERT_TRUE(rows.has_value());
  std::set<std::uint64_t> inodes;
  // The table holds the whole system's TCP rows, so the test looks for its own inodes and does not
  // compare the number of rows.
  for (const auto& row : *rows) inodes.insert(row.inode);
  for (const auto& pair : pairs) {
    for (const UniqueFd* fd : {&pair.listener, &pair.client, &pair.server}) {
      EXPECT_TRUE(inodes.count(InodeOf(*fd))) << InodeOf(*fd);
    }
  }
}

}  // namespace
}  // namespace vantorix::platform
