// The pipe to a started program: both ends kept from children, and a write
// that ends by its deadline whatever the reader does.

#include "Platform/pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vantorix::platform {
namespace {

using namespace std::chrono_literals;

// More than a pipe's buffer (64 KiB by default), so the writer must wait.
const std::string kPipeTestBytes(1 << 20, 'p');

TEST(Pipe, BothEndsStayWithUsAndAReaderGetsEverything) {
  int error = 0;
  std::optional<PipeEnds> pipe = CreatePipe(&error);
  ASSERT_TRUE(pipe) << error;
  EXPECT_EQ(::fcntl(pipe->read_end.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(pipe->write_end.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(pipe->read_end.Get(), buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  });
  EXPECT_TRUE(WriteWithDeadline(pipe->write_end.Get(), kPipeTestBytes, 30s, &error)) << error;
  pipe->write_end.Reset();
  reader.join();
  EXPECT_EQ(received.size(), kPipeTestBytes.size());
}

TEST(Pipe, AReaderThatStopsReadingOrHasGoneEndsTheWrite) {
  std::optional<PipeEnds> stalled = CreatePipe();
  ASSERT_TRUE(stalled);
  int error = 0;
  EXPECT_FALSE(WriteWithDeadline(stalled->write_end.Get(), kPipeTestBytes, 200ms, &error));
  EXPECT_EQ(error, ETIMEDOUT);

  // A reader gone: EPIPE, with the broken-pipe signal ignored as the service does.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  std::optional<PipeEnds> gone = CreatePipe();
  ASSERT_TRUE(gone);
  gone->read_end.Reset();
  EXPECT_FALSE(WriteWithDeadline(gone->write_end.Get(), "plan", 5s, &error));
  EXPECT_EQ(error, EPIPE);
  ::sigaction(SIGPIPE, &before, nullptr);

  EXPECT_FALSE(WriteWithDeadline(-1, "plan", 1s, &error));
  EXPECT_EQ(error, EBADF);
}

}  // namespace
}  // namespace vantorix::platform
