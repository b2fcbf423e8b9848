// The account behind a loopback client: the kernel's answer read from
// recorded messages, and real connections whose client end root opened or a
// child that dropped to an unprivileged account (the tests run as root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Platform/account_groups.h"
#include "Platform/socket_diag.h"
#include "Platform/unique_fd.h"
#include "support/loopback_pair.h"
#include "support/wait_until.h"

namespace vantorix::platform {
namespace {

constexpr std::uint32_t kNobody = 65534;

// One netlink message as the kernel lays it out: header, payload, padding.
std::string OwnerFixtureMessage(std::uint16_t type, std::uint32_t sequence, const void* payload, std::size_t size) {
  // NLMSG_SPACE includes the padding to the next 4-byte boundary and NLMSG_LENGTH does not: a
  // 5-byte payload has length 21 but takes up 24. Because each string ends on that boundary,
  // messages can be joined with + as in one kernel reply.
  std::string out(NLMSG_SPACE(size), '\0');
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  std::memcpy(out.data(), &header, sizeof(header));
  std::memcpy(out.data() + NLMSG_HDRLEN, payload, size);
  return out;
}

// The default inode is non-zero, since an inode of 0 marks a socket that no process holds any
// more.
std::string OwnerFixtureSocket(std::uint32_t sequence, std::uint32_t uid, std::uint32_t inode = 4242,
                               std::uint32_t unread = 0) {
  inet_diag_msg message{};
  message.idiag_rqueue = unread;
  message.idiag_family = AF_INET;
  message.idiag_state = 1;
  message.idiag_uid = uid;
  message.idiag_inode = inode;
  return OwnerFixtureMessage(SOCK_DIAG_BY_FAMILY, sequence, &message, sizeof(message));
}

std::string OwnerFixtureError(std::uint32_t sequence, int error) {
  nlmsgerr message{};
  // The kernel sends error numbers negated, so ENOENT goes into the message as -ENOENT.
  message.error = -error;
  return OwnerFixtureMessage(NLMSG_ERROR, sequence, &message, sizeof(message));
}

TEST(SocketOwner, ReadsTheOwnerFromTheKernelsAnswer) {
  // A 4-byte payload, far shorter than an inet_diag_msg.
  const std::uint32_t eight = 8;
  const struct {
    const char* name;
    std::string messages;
    bool complete;
    std::optional<std::uint32_t> uid;
  } kCases[] = {
      {"an account's socket", OwnerFixtureSocket(7, kNobody), true, kNobody},
      {"root's socket", OwnerFixtureSocket(7, 0), true, 0u},
      {"an abandoned request's answer first", OwnerFixtureSocket(6, 0) + OwnerFixtureSocket(7, 1000), true, 1000u},
      {"no such socket", OwnerFixtureError(7, ENOENT), true, std::nullopt},
      {"held by no process any more", OwnerFixtureSocket(7, 0, 0), true, std::nullopt},
      {"too short to be an answer", OwnerFixtureMessage(SOCK_DIAG_BY_FAMILY, 7, &eight, sizeof(eight)), true,
       std::nullopt},
      {"only an abandoned request's answer", OwnerFixtureSocket(6, 0), false, std::nullopt},
      {"cut short", OwnerFixtureSocket(7, 1000).substr(0, 24), false, std::nullopt},
      {"nothing", "", false, std::nullopt},
  };
  for (const auto& c : kCases) {
    // Sequence 7 is the request being asked about; messages numbered 6 are passed over. complete
    // says that the reply to 7 has arrived, whether or not it names a socket. The 24-byte fragment
    // holds a 16-byte header announcing more than is there, so it stays incomplete, while the
    // short but whole message counts as complete without a socket.
    const SocketLookupAnswer answer = ParseSocketLookupAnswer(c.messages, 7);
    EXPECT_EQ(answer.complete, c.complete) << c.name;
    EXPECT_EQ(answer.socket ? std::optional<std::uint32_t>(answer.socket->uid) : std::nullopt, c.uid) << c.name;
  }
  const SocketLookupAnswer unread = ParseSocketLookupAnswer(OwnerFixtureSocket(3, 1000, 77, 5120), 3);
  ASSERT_TRUE(unread.socket.has_value());
  EXPECT_EQ(unread.socket->unread_bytes, 5120u);
}

// A child that drops to uid (and the same gid), connects to the listener and
// holds its connection until released.
class OwnerTestChild {
 public:
  OwnerTestChild(int listener, std::uint32_t uid) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // The address is read before the fork, so the child has nothing to look up. An early return
    // leaves pid_ at -1, and Release then gives -1.
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    int release[2];
    if (::pipe2(release, O_CLOEXEC) != 0) return;
    // The parent keeps the write end as the child's leash. The child closes its own copy, as
    // otherwise its read would never see the end of the pipe.
    release_.Reset(release[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::close(release[1]);
      // The groups go first: after setuid the child no longer has the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(3);
      char byte = 0;
      (void)::read(release[0], &byte, 1);  // returns at the parent's close
      ::_exit(0);
    }
    ::close(release[0]);
  }
  // Harmless after an explicit Release, which sets pid_ to -1; without one it keeps the child from
  // outliving the test.
  ~OwnerTestChild() { (void)Release(); }
  // Lets the child end; its exit status (0: it connected as asked).
  int Release() {
    if (pid_ <= 0) return -1;
    // Closing the pipe has to come before the wait: the child ends only when its read returns, and
    // waiting first would block both sides.
    release_.Reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A child ended by a signal has no exit status and gives -1, which differs from the child's
    // own codes 0, 2 and 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  UniqueFd release_;
  pid_t pid_ = -1;
};

// Waits with a time limit, because a child that failed before connecting would leave a plain
// accept blocked. On a timeout the descriptor returned is invalid.
UniqueFd OwnerTestAccept(int listener, int milliseconds) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, milliseconds) != 1) return UniqueFd();
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(SocketOwner, NamesTheAccountThatOpenedTheClientEnd) {
  // Root is needed twice: to let the child change its account, and for the test's own client to
  // belong to account 0.
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root";
  testing::LoopbackPair pair;
  ASSERT_TRUE(testing::MakeLoopbackPair(AF_INET, pair));
  EXPECT_EQ(TcpPeerOwner(pair.server.Get()), 0u) << "root's own client";

  OwnerTestChild child(pair.listener.Get(), kNobody);
  // The pair's own connection has already been accepted as pair.server, so the next one on this
  // listener is the child's.
  const UniqueFd accepted = OwnerTestAccept(pair.listener.Get(), 10000);
  ASSERT_TRUE(accepted.Valid());
  EXPECT_EQ(TcpPeerOwner(accepted.Get()), kNobody);
  // Released only after the lookup, because the child has to hold its end open while its owner is
  // asked for. Status 0 confirms that it did drop its account and connect.
  EXPECT_EQ(child.Release(), 0);

  // What the peer has not read yet: root's client reads nothing here.
  ASSERT_EQ(::send(pair.server.Get(), "0123456789", 10, 0), 10);
  EXPECT_TRUE(
      testing::WaitUntil([&] { return TcpPeerUnreadBytes(pair.server.Get()) == 10u; }, std::chrono::seconds(10)));
  char drained[10];
  // MSG_WAITALL takes all ten bytes in one call, so the unread count must fall back to 0.
  ASSERT_EQ(::recv(pair.client.Get(), drained, sizeof(drained), MSG_WAITALL), 10);
  EXPECT_EQ(TcpPeerUnreadBytes(pair.server.Get()), 0u);

  // Not a TCP socket: nobody to name.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const UniqueFd a(fds[0]), b(fds[1]);
  EXPECT_EQ(TcpPeerOwner(a.Get()), std::nullopt);
}

TEST(AccountGroups, RootIsInItsOwnGroupAndNobodyIsNot) {
  EXPECT_TRUE(IsAccountInGroup(0, "root"));
  EXPECT_FALSE(IsAccountInGroup(kNobody, "root"));
  EXPECT_FALSE(IsAccountInGroup(0, ""));
  EXPECT_FALSE(IsAccountInGroup(0, "no-such-group-here"));
  // The number still fits in 32 bits, so it tests an account that cannot be found and not an
  // overflow.
  EXPECT_FALSE(IsAccountInGroup(4000000000u, "root")) << "an unknown account";
}

}  // namespace
}  // namespace vantorix::platform
