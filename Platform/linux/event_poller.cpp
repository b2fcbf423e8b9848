/*
 * Waits on many descriptors with epoll and lets another thread end the wait early. Create
 * registers an eventfd under a reserved tag; Wake writes to it, and Wait drains it without telling
 * the caller, passing other events on by tag.
 */
#include "Platform/event_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace vantorix::platform {
namespace {

// The wake-up descriptor's tag; callers' tags never reach it (they are
// descriptor numbers or small counters).
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
// Descriptors beyond this number stay ready and are picked up by the next Wait.
constexpr int kMaxEventsPerWait = 64;

}  // namespace

std::optional<EventPoller> EventPoller::Create() {
  EventPoller poller;
  poller.epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  poller.wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!poller.epoll_ || !poller.wake_) return std::nullopt;
  if (!poller.Add(poller.wake_.Get(), kReadable, kWakeTag)) return std::nullopt;
  return poller;
}

// epoll reports hang-up and error even when not asked, so a descriptor added without kReadable
// still delivers kHangup.
bool EventPoller::Add(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = (events & kReadable) ? std::uint32_t{EPOLLIN} : 0u;
  event.data.u64 = tag;
  return ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventPoller::Remove(int fd) { ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr); }

int EventPoller::Wait(std::chrono::milliseconds timeout,
                      const std::function<void(std::uint64_t tag, std::uint32_t events)>& on_event) {
  epoll_event events[kMaxEventsPerWait];
  // A negative timeout becomes 0, because epoll_wait would take it as "wait forever"; the upper
  // bound, about 12 days, keeps the value within int.
  const int wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
  const int ready = ::epoll_wait(epoll_.Get(), events, kMaxEventsPerWait, wait_ms);
  // A timeout, an interrupting signal and an error all look the same to the caller: nothing
  // reported.
  if (ready <= 0) return 0;
  int reported = 0;
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.u64 == kWakeTag) {
      // Reading resets the counter. Left unread, the eventfd would stay readable and each later
      // Wait would return at once.
      std::uint64_t count = 0;
      (void)!::read(wake_.Get(), &count, sizeof(count));
      continue;
    }
    std::uint32_t what = 0;
    if (events[i].events & EPOLLIN) what |= kReadable;
    if (events[i].events & (EPOLLHUP | EPOLLERR)) what |= kHangup;
    on_event(events[i].data.u64, what);
    ++reported;
  }
  return reported;
}

// The counter keeps a wake-up sent before Wait begins, and several sent before one Wait merge into
// one.
void EventPoller::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof(one));
}

}  // namespace vantorix::platform
