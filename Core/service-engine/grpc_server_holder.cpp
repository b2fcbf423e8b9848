#include "Core/service-engine/grpc_server_holder.h"

#include <mutex>
#include <utility>

namespace Vantorix {
namespace {

struct Holder {
  std::mutex mutex;  // guards server
  GrpcServerPtr server;
};

Holder& HolderState() {
  static Holder* holder = new Holder();  // never destroyed: detached threads may read it at exit
  return *holder;
}

}  // namespace

GrpcServerPtr CurrentGrpcServer() {
  Holder& h = HolderState();
  std::lock_guard lock(h.mutex);
  return h.server;
}

void StoreGrpcServer(GrpcServerPtr server) {
  Holder& h = HolderState();
  GrpcServerPtr previous;
  {
    std::lock_guard lock(h.mutex);
    previous = std::exchange(h.server, std::move(server));
  }
  // previous is released outside the lock.
}

GrpcServerPtr TakeGrpcServer() {
  Holder& h = HolderState();
  std::lock_guard lock(h.mutex);
  return std::exchange(h.server, nullptr);
}

}  // namespace Vantorix
