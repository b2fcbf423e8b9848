/*
 * Probes a server from a background thread and logs only when the result changes. Start launches
 * Run, which waits one interval at a time and then lets CheckOnce call the probe and compare the
 * answer with failing_. Stop sets stop_ under mutex_, wakes the wait and joins the thread.
 */
#include "Core/service-engine/grpc_watchdog.h"

#include <exception>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "Core/shared-utils/logger.h"
#include "Platform/current_process.h"
#include "Platform/thread_name.h"
#include "proto/hardware_service.grpc.pb.h"

namespace Vantorix {
namespace {

std::string DescriptorFigures() {
  const auto open = vantorix::platform::OpenDescriptorCount();
  const auto limit = vantorix::platform::GetDescriptorLimit();
  const std::string held = open ? std::to_string(*open) : std::string("all (none free to count them)");
  const std::string allowed = limit ? std::to_string(limit->soft) : std::string("unknown");
  return fmt::format("open descriptors {} of {} allowed", held, allowed);
}

}  // namespace

bool ProbeNewGrpcConnection(const std::string& address, std::chrono::milliseconds deadline, std::string* failure) {
  try {
    grpc::ChannelArguments args;
    // A subchannel pool of its own: the probe never rides on a connection
    // another channel of this process already has.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    auto stub = vantorix::HardwareMonitorService::NewStub(channel);
    grpc::ClientContext context;
    // gRPC takes an absolute time here, so connecting and the call share the one deadline.
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    vantorix::HealthCheckResponse response;
    const grpc::Status status = stub->HealthCheck(&context, vantorix::HealthCheckRequest(), &response);
    if (status.ok()) return true;
    if (failure != nullptr) {
      *failure = fmt::format("{} (code {})", status.error_message(), static_cast<int>(status.error_code()));
    }
  } catch (const std::exception& e) {
    if (failure != nullptr) *failure = e.what();
  } catch (...) {
    if (failure != nullptr) *failure = "unknown error";
  }
  return false;
}

GrpcConnectionWatchdog::GrpcConnectionWatchdog(std::string address, Probe probe, std::chrono::milliseconds interval)
    : address_(std::move(address)), probe_(std::move(probe)), interval_(interval) {}

GrpcConnectionWatchdog::~GrpcConnectionWatchdog() { Stop(); }

void GrpcConnectionWatchdog::Start() {
  // Assigning to a thread that is still joinable would terminate the process.
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void GrpcConnectionWatchdog::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the change cannot fall between Run's test of stop_ and its wait,
    // where the wake-up would be lost.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool GrpcConnectionWatchdog::CheckOnce() {
  std::string failure;
  bool ok = false;
  try {
    // An empty probe counts as a failure, logged as "no answer".
    ok = probe_ && probe_(&failure);
  } catch (...) {
    failure = "the probe failed";
  }
  // Results of ok, fail, fail, ok log one error and one recovery; as failing_ starts false, a
  // first success logs nothing.
  if (!ok && !failing_) {
    VLOG_ERROR(SERVICE_MAIN, "[gRPC] A new connection to {} cannot be made: {}; {}", address_,
               failure.empty() ? std::string("no answer") : failure, DescriptorFigures());
  } else if (ok && failing_) {
    VLOG_INFO(SERVICE_MAIN, "[gRPC] New connections to {} work again; {}", address_, DescriptorFigures());
  }
  failing_ = !ok;
  return ok;
}

void GrpcConnectionWatchdog::Run() {
  vantorix::platform::SetCurrentThreadName("vx-grpc-watch");
  try {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (wake_.wait_for(lock, interval_, [this] { return stop_; })) break;
      // The probe can block, so the lock is released to let Stop set stop_ meanwhile; Stop's join
      // still waits for that check to finish.
      lock.unlock();
      CheckOnce();
      lock.lock();
    }
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "[gRPC] Connection watchdog ended by an unexpected error");
  }
}

}  // namespace Vantorix
