#include "Bridge/browser/http-server/request_intake.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "Bridge/browser/http-server/http_request.h"
#include "Platform/thread_name.h"

namespace vantorix::service {
namespace {

// The wait when nothing waits: the thread sleeps until woken.
constexpr std::chrono::milliseconds kIdleWait{60000};
constexpr std::size_t kReadBytes = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

RequestIntake::RequestIntake(RequestIntakeOptions options, ReadyHandler on_ready, ExpiredHandler on_expired)
    : options_(options), on_ready_(std::move(on_ready)), on_expired_(std::move(on_expired)) {}

RequestIntake::~RequestIntake() { Stop(); }

bool RequestIntake::Start() {
  poller_ = platform::EventPoller::Create();
  if (!poller_) return false;
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (...) {
    std::lock_guard lock(mutex_);
    running_ = false;
    return false;
  }
  return true;
}

bool RequestIntake::Add(std::shared_ptr<platform::TcpConnection> connection) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    const Clock::time_point now = Clock::now();
    arrivals_.push_back(Entry{std::move(connection), {}, now, now, std::nullopt});
  }
  poller_->Wake();
  return true;
}

void RequestIntake::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_ && !thread_.joinable()) return;
    running_ = false;
  }
  if (poller_) poller_->Wake();
  if (thread_.joinable()) thread_.join();
  // The connections still waiting close with their entries.
  std::lock_guard lock(mutex_);
  arrivals_.clear();
  waiting_.clear();
  deadlines_.clear();
  buffered_ = 0;
  waiting_count_ = 0;
  buffered_count_ = 0;
}

std::size_t RequestIntake::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_count_;
}

std::size_t RequestIntake::BufferedBytes() const {
  std::lock_guard lock(mutex_);
  return buffered_count_;
}

void RequestIntake::Publish() {
  std::lock_guard lock(mutex_);
  waiting_count_ = waiting_.size();
  buffered_count_ = buffered_;
}

void RequestIntake::Loop() {
  platform::SetCurrentThreadName("vx-http-intake");
  std::vector<std::uint64_t> ready;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
    }
    TakeArrivals();
    ExpireLate();
    Publish();
    std::chrono::milliseconds wait = kIdleWait;
    if (!deadlines_.empty()) {
      const auto due = deadlines_.begin()->first;
      wait = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()));
    }
    ready.clear();
    poller_->Wait(wait, [&ready](std::uint64_t tag, std::uint32_t) { ready.push_back(tag); });
    for (const std::uint64_t id : ready) ReadFrom(id);
  }
}

void RequestIntake::TakeArrivals() {
  std::vector<Entry> arrivals;
  {
    std::lock_guard lock(mutex_);
    arrivals.swap(arrivals_);
  }
  for (Entry& entry : arrivals) {
    // Room for the newcomer: the connection waiting longest gives way.
    while (!waiting_.empty() && waiting_.size() >= options_.max_waiting) Forget(waiting_.begin());
    const std::uint64_t id = next_id_++;
    const int fd = entry.connection->Fd();
    if (!poller_->Add(fd, platform::EventPoller::kReadable, id)) continue;  // closed with its entry
    const auto it = waiting_.emplace(id, std::move(entry)).first;
    SetDeadline(id, it->second, it->second.start + std::min(options_.head_timeout, options_.request_timeout));
    // Bytes that came with the connection are read now, not on the next wait.
    ReadFrom(id);
  }
}

void RequestIntake::SetDeadline(std::uint64_t id, Entry& entry, Clock::time_point deadline) {
  deadlines_.erase({entry.deadline, id});
  entry.deadline = deadline;
  deadlines_.emplace(deadline, id);
}

bool RequestIntake::AwaitBody(std::uint64_t id, Entry& entry, std::size_t head_end) {
  // A head the parser refuses, or one that announces too large a body, goes
  // on at once to be answered; so does one whose body is already here.
  HttpRequest scratch;
  const ParsedHead head =
      ParseRequestHead(std::string_view(entry.data).substr(0, head_end), options_.max_body_bytes, scratch);
  if (head.error != HeadError::kNone) return false;
  entry.request_bytes = head_end + head.content_length;
  if (entry.data.size() >= *entry.request_bytes) return false;
  SetDeadline(id, entry, entry.start + options_.request_timeout);
  // The connection is fresh: a few bytes go out at once or not at all, and
  // the intake waits on nobody. A client that misses it sends its body anyway.
  if (head.expects_continue) (void)entry.connection->SendAll(kContinue, Clock::now());
  return true;
}

void RequestIntake::ReadFrom(std::uint64_t id) {
  const auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  Entry* entry = &it->second;
  char buffer[kReadBytes];
  for (;;) {
    // The head's bytes up to one past its limit (so an overlong one shows),
    // then exactly the body; bytes beyond the request stay unread.
    std::size_t want = 0;
    if (entry->request_bytes) {
      want = *entry->request_bytes - entry->data.size();
    } else {
      want = options_.max_head_bytes + 1 - std::min(entry->data.size(), options_.max_head_bytes);
    }
    int error = 0;
    const long got = entry->connection->ReceiveAvailable(buffer, std::min(want, sizeof(buffer)), &error);
    if (got < 0 && error == platform::kSocketWouldBlock) return;  // wait for more
    if (got <= 0) {
      // The peer closed or failed: with nothing sent there is nobody to
      // answer; a request cut short is still answered (400).
      if (entry->data.empty() || got < 0) {
        Forget(it);
        return;
      }
      break;
    }
    const std::size_t head_seen = entry->data.size();
    entry->data.append(buffer, static_cast<std::size_t>(got));
    buffered_ += static_cast<std::size_t>(got);
    if (!MakeRoomForBytes(id)) return;
    if (entry->request_bytes) {
      if (entry->data.size() >= *entry->request_bytes) break;
      continue;
    }
    // Look for the head's end only where it can be: in what just came, and
    // the three bytes before it.
    const std::size_t from = head_seen > 3 ? head_seen - 3 : 0;
    const std::optional<std::size_t> end = FindHeadEnd(std::string_view(entry->data).substr(from));
    if (end) {
      const std::size_t head_end = from + *end;
      if (head_end > options_.max_head_bytes || !AwaitBody(id, *entry, head_end)) break;
    } else if (entry->data.size() > options_.max_head_bytes) {
      break;
    }
  }
  std::shared_ptr<platform::TcpConnection> connection = entry->connection;
  buffered_ -= std::min(buffered_, entry->data.size());
  std::string data = std::move(entry->data);
  const Clock::time_point start = entry->start;
  Forget(it);  // no longer watched: a worker takes it from here
  on_ready_(std::move(connection), std::move(data), start);
}

bool RequestIntake::MakeRoomForBytes(std::uint64_t id) {
  while (buffered_ > options_.max_buffered_bytes && !waiting_.empty()) {
    const bool own = waiting_.begin()->first == id;
    Forget(waiting_.begin());
    if (own) return false;
  }
  return true;
}

void RequestIntake::Forget(WaitingMap::iterator entry) {
  if (entry->second.connection) poller_->Remove(entry->second.connection->Fd());
  deadlines_.erase({entry->second.deadline, entry->first});
  buffered_ -= std::min(buffered_, entry->second.data.size());
  waiting_.erase(entry);
}

void RequestIntake::ExpireLate() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const auto it = waiting_.find(deadlines_.begin()->second);
    if (it == waiting_.end()) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    std::shared_ptr<platform::TcpConnection> connection = it->second.connection;
    Forget(it);
    on_expired_(std::move(connection));
  }
}

}  // namespace vantorix::service
