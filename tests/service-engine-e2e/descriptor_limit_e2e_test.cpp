// The real service at the common limit of 1,024 open descriptors on a
// machine running thousands more processes than that: every process is
// listed, the API still takes new clients, and whatever descriptor trouble
// there is, the log names it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "Platform/current_process.h"
#include "Platform/unique_fd.h"
#include "proto/hardware_service.grpc.pb.h"
#include "service-engine-e2e/service_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorix::testing::ReadFile;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;

// A crowd of sleeping processes: one helper in a process group of its own
// and its children, each waiting in pause(). Cheap: the children share the
// helper's memory (clone with CLONE_VM, each on a small stack of its own), so
// making one copies no page tables, and each touches little more than its
// stack. The helper kills and reaps them all when the control pipe closes,
// which the destructor does, and which the kernel does if the test process
// dies first; a child whose helper dies dies with it.
class SleepingCrowd {
 public:
  explicit SleepingCrowd(int count) {
    int ready[2];
    int control[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(control, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    // Allocated here: after fork() in a threaded program only
    // async-signal-safe calls may run. The helper keeps its copy of the
    // stacks' mapping; this process drops its own.
    std::vector<pid_t> children(static_cast<std::size_t>(count));
    const std::size_t stacks_size = static_cast<std::size_t>(count) * kStackSize;
    void* stacks = ::mmap(nullptr, stacks_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    helper_ = stacks == MAP_FAILED ? -1 : ::fork();
    if (helper_ == 0) Helper(children.data(), static_cast<char*>(stacks), count, ready[1], control[0], control[1]);
    if (stacks != MAP_FAILED) ::munmap(stacks, stacks_size);
    ::close(ready[1]);
    ::close(control[0]);
    control_ = control[1];
    if (helper_ < 0) {
      ::close(ready[0]);
      return;
    }
    // The helper sends the children's pids as it forks them and closes its
    // end when done (the children close their copies first thing).
    std::size_t got = 0;
    char* bytes = reinterpret_cast<char*>(children.data());
    const std::size_t want = children.size() * sizeof(pid_t);
    while (got < want) {
      const ssize_t n = ::read(ready[0], bytes + got, want - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(ready[0]);
    children.resize(got / sizeof(pid_t));
    for (const pid_t pid : children) pids_.insert(static_cast<std::uint32_t>(pid));
  }

  ~SleepingCrowd() {
    if (control_ >= 0) ::close(control_);
    if (helper_ <= 0) return;
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(helper_, &status, WNOHANG) == helper_; }, 60s, 20ms);
    if (!ended) {
      ::kill(-helper_, SIGKILL);  // the whole group: the helper and its children
      ::waitpid(helper_, &status, 0);
    }
  }

  SleepingCrowd(const SleepingCrowd&) = delete;
  SleepingCrowd& operator=(const SleepingCrowd&) = delete;

  const std::set<std::uint32_t>& Pids() const { return pids_; }

 private:
  static constexpr std::size_t kStackSize = 16 * 1024;

  struct ChildStart {
    int ready;  // the helper's end of the ready pipe, closed in the child
    pid_t helper;
  };

  // A child's whole life. It shares the helper's memory but has its own
  // descriptor table; it calls nothing that writes memory but its stack.
  static int Child(void* start_arg) {
    const auto* start = static_cast<const ChildStart*>(start_arg);
    ::close(start->ready);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != start->helper) ::_exit(0);  // the helper died before the line above
    for (;;) ::pause();
  }

  [[noreturn]] static void Helper(pid_t* children, char* stacks, int count, int ready, int control_read,
                                  int control_write) {
    ::close(control_write);
    ::setpgid(0, 0);
    const ChildStart start{ready, ::getpid()};
    int made = 0;
    for (; made < count; ++made) {
      char* stack_top = stacks + (static_cast<std::size_t>(made) + 1) * kStackSize;
      const pid_t child = ::clone(&Child, stack_top, CLONE_VM | SIGCHLD, const_cast<ChildStart*>(&start));
      if (child < 0) break;
      children[made] = child;
      const char* bytes = reinterpret_cast<const char*>(&children[made]);
      for (std::size_t sent = 0; sent < sizeof(pid_t);) {
        const ssize_t n = ::write(ready, bytes + sent, sizeof(pid_t) - sent);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EINTR) break;
      }
    }
    ::close(ready);
    char byte;
    while (::read(control_read, &byte, 1) != 0 && errno == EINTR) {
    }
    for (int i = 0; i < made; ++i) ::kill(children[i], SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    ::_exit(0);
  }

  pid_t helper_ = -1;
  int control_ = -1;
  std::set<std::uint32_t> pids_;
};

constexpr int kCrowd = 5000;
constexpr int kFlood = 1100;  // idle connections, more than the limit
constexpr const char* kAddress = "127.0.0.1:50051";

// The pids of the service's process list, all of it; empty when the call fails.
std::set<std::uint32_t> ListedPids(vantorix::HardwareMonitorService::Stub& stub, std::string* error) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  vantorix::GetCpuProcessesRequest request;
  request.set_limit(1000000);
  vantorix::GetCpuProcessesResponse response;
  const grpc::Status status = stub.GetCpuProcesses(&context, request, &response);
  std::set<std::uint32_t> pids;
  if (!status.ok()) {
    *error = status.error_message();
    return pids;
  }
  for (const auto& process : response.processes()) pids.insert(process.pid());
  return pids;
}

// Whether a client that has never connected, on a connection of its own,
// gets an answer within the time.
bool NewClientAnswers(std::chrono::milliseconds within) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = vantorix::HardwareMonitorService::NewStub(
      grpc::CreateCustomChannel(kAddress, grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + within);
  context.set_wait_for_ready(true);  // the connection may be made within the time, not only tried once
  vantorix::HealthCheckResponse response;
  return stub->HealthCheck(&context, vantorix::HealthCheckRequest(), &response).ok();
}

// A TCP connection to the service that never says a word.
vantorix::platform::UniqueFd IdleConnection() {
  vantorix::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(50051);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  return fd;
}

// How many descriptors a process holds.
std::size_t OpenDescriptors(int pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// The "Max open files" line of a process's limits.
std::string OpenFilesLimit(int pid) {
  std::istringstream limits(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  return "";
}

TEST(DescriptorLimit, AtTheCommonLimitWithThousandsOfProcessesAllAreListedNewClientsAnswerAndTroubleIsNamed) {
  // The flood below needs more descriptors than the common soft limit.
  ASSERT_EQ(vantorix::platform::RaiseDescriptorLimit().error, 0);
  SleepingCrowd crowd(kCrowd);
  ASSERT_EQ(crowd.Pids().size(), static_cast<std::size_t>(kCrowd));

  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  // Soft and hard limit both 1,024: raising the soft limit at start gains nothing.
  const int pid = sandbox.StartFromConsole({"prlimit", "--nofile=1024:1024"});
  ASSERT_GT(pid, 0);
  const std::string limit = OpenFilesLimit(pid);
  ASSERT_NE(limit.find(" 1024 "), std::string::npos) << limit;

  // The process list holds every process of the crowd.
  {
    auto stub =
        vantorix::HardwareMonitorService::NewStub(grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials()));
    std::string error;
    std::size_t missing = crowd.Pids().size();
    const bool all_listed = WaitUntil(
        [&] {
          const auto listed = ListedPids(*stub, &error);
          missing = 0;
          for (const auto member : crowd.Pids()) missing += listed.count(member) == 0 ? 1 : 0;
          return missing == 0;
        },
        90s, 500ms);
    EXPECT_TRUE(all_listed) << missing << " of " << kCrowd << " processes missing from the list; " << error << "\n"
                            << sandbox.Log("sensors");
  }

  // A client that has never connected, on a connection of its own, answers
  // within a second.
  EXPECT_TRUE(NewClientAnswers(1s)) << sandbox.Log("service_main");

  // Idle connections, more than the service has descriptors for: either it
  // keeps descriptors in reserve and still takes new clients, or it runs out,
  // and then its log says so.
  {
    std::vector<vantorix::platform::UniqueFd> flood;
    for (int i = 0; i < kFlood; ++i) flood.push_back(IdleConnection());
    const bool exhausted = WaitUntil([&] { return OpenDescriptors(pid) >= 1024 - 4; }, 15s, 100ms);
    if (exhausted) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            const std::string log = sandbox.Log("service_main");
            return log.find("cannot be made") != std::string::npos && log.find("open descriptors") != std::string::npos;
          },
          60s, 200ms))
          << "the service ran out of descriptors without a word\n"
          << sandbox.Log("service_main") << sandbox.Log("grpc_server");
    } else {
      EXPECT_TRUE(NewClientAnswers(1s)) << OpenDescriptors(pid) << " descriptors open\n" << sandbox.Log("service_main");
    }
  }

  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 30s));

  // The log names the limit in force.
  EXPECT_NE(sandbox.Log("service_main").find("[LIMITS] Open-descriptor limit is 1024"), std::string::npos)
      << sandbox.Log("service_main");
}

}  // namespace
