/*
 * Collects the first bytes of many connections on one thread until a request head is complete,
 * late or cut short, then gives the connection to a callback. Add only queues an entry under the
 * mutex and wakes the poller; Loop moves entries to waiting_, registers them and reads them when
 * the poller reports them. The mutex guards just the queue, the flag and the count, while waiting_
 * belongs to the reader thread until Stop has joined it.
 */
#include "Bridge/browser/http-server/head_reader.h"

#include <algorithm>
#include <utility>

#include "Bridge/browser/http-server/http_request.h"
#include "Platform/thread_name.h"

namespace vantorix::service {
namespace {

// The wait when nothing waits: the thread sleeps until woken.
constexpr std::chrono::milliseconds kIdleWait{60000};
constexpr std::size_t kReadBytes = 4096;

}  // namespace

HeadReader::HeadReader(HeadReaderOptions options, ReadyHandler on_ready, ExpiredHandler on_expired)
    : options_(options), on_ready_(std::move(on_ready)), on_expired_(std::move(on_expired)) {}

HeadReader::~HeadReader() { Stop(); }

bool HeadReader::Start() {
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

bool HeadReader::Add(std::shared_ptr<platform::TcpConnection> connection) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    // The start time is taken under the lock, so it rises in the same order as the ids given
    // later; ExpireLate relies on that to stop at the first entry still in time.
    arrivals_.push_back(Entry{std::move(connection), {}, Clock::now()});
  }
  poller_->Wake();
  return true;
}

void HeadReader::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_ && !thread_.joinable()) return;
    running_ = false;
  }
  if (poller_) poller_->Wake();
  // Joined without the mutex held, since Loop needs it to see running_ change; only after the join
  // may this thread touch waiting_.
  if (thread_.joinable()) thread_.join();
  // The connections still waiting close with their entries.
  std::lock_guard lock(mutex_);
  arrivals_.clear();
  waiting_.clear();
  waiting_count_ = 0;
}

std::size_t HeadReader::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_count_;
}

void HeadReader::Loop() {
  platform::SetCurrentThreadName("vx-http-heads");
  std::vector<std::uint64_t> ready;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
    }
    TakeArrivals();
    ExpireLate();
    {
      std::lock_guard lock(mutex_);
      waiting_count_ = waiting_.size();
    }
    std::chrono::milliseconds wait = kIdleWait;
    if (!waiting_.empty()) {
      const auto due = waiting_.begin()->second.start + options_.head_timeout;
      // Rounded up so the thread does not wake just before the deadline: 1.2 ms left gives a wait
      // of 2 ms, and an overdue entry gives 1 ms.
      wait = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()));
    }
    ready.clear();
    poller_->Wait(wait, [&ready](std::uint64_t tag, std::uint32_t) { ready.push_back(tag); });
    for (const std::uint64_t id : ready) ReadFrom(id);
  }
}

void HeadReader::TakeArrivals() {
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
    waiting_.emplace(id, std::move(entry));
    // Bytes that came with the connection are read now, not on the next wait.
    ReadFrom(id);
  }
}

void HeadReader::ReadFrom(std::uint64_t id) {
  const auto it = waiting_.find(id);
  // Ids are not reused, so a tag left from a dropped connection finds nothing rather than a
  // newcomer with the same descriptor.
  if (it == waiting_.end()) return;
  Entry& entry = it->second;
  char buffer[kReadBytes];
  for (;;) {
    const std::size_t room = options_.max_head_bytes - std::min(entry.data.size(), options_.max_head_bytes);
    int error = 0;
    // One byte past the limit is asked for, so an oversized head shows: with 16384 bytes held and
    // that limit, room is 0, and one more byte makes 16385 and ends the loop.
    const long got = entry.connection->ReceiveAvailable(buffer, std::min(room + 1, sizeof(buffer)), &error);
    if (got < 0 && error == platform::kSocketWouldBlock) return;  // wait for more
    if (got <= 0) {
      // The peer closed or failed: with nothing sent there is nobody to
      // answer; a head cut short is still answered (400).
      if (entry.data.empty() || got < 0) {
        Forget(it);
        return;
      }
      break;
    }
    entry.data.append(buffer, static_cast<std::size_t>(got));
    if (FindHeadEnd(entry.data) || entry.data.size() > options_.max_head_bytes) break;
  }
  // Copied out first, as Forget destroys the entry that the reference points to.
  std::shared_ptr<platform::TcpConnection> connection = entry.connection;
  std::string data = std::move(entry.data);
  const Clock::time_point start = entry.start;
  Forget(it);  // no longer watched: the worker reads the rest
  on_ready_(std::move(connection), std::move(data), start);
}

void HeadReader::Forget(std::map<std::uint64_t, Entry>::iterator entry) {
  // Unregistered before the erase, which may close the descriptor with its last owner.
  if (entry->second.connection) poller_->Remove(entry->second.connection->Fd());
  waiting_.erase(entry);
}

void HeadReader::ExpireLate() {
  const auto now = Clock::now();
  while (!waiting_.empty() && waiting_.begin()->second.start + options_.head_timeout <= now) {
    std::shared_ptr<platform::TcpConnection> connection = waiting_.begin()->second.connection;
    Forget(waiting_.begin());
    on_expired_(std::move(connection));
  }
}

}  // namespace vantorix::service
