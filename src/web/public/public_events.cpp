/*
 * Frames JSON views as server-sent events and streams them to clients, with a worker thread for
 * queued jobs and a table that shares publishers by key. A stream writes the publisher's current
 * event at once, then sleeps until the schedule's next due time, takes what is due and writes it.
 * It ends when a wait is cut short or a write fails.
 */
#include "web/public/public_events.hpp"

#include "web/json_text.hpp"

namespace corvanta::web {

std::string SnapshotEvent(const nlohmann::ordered_json& view) { return SnapshotEventOf(EncodeJSON(view)); }

std::string SnapshotEventOf(std::string_view data) {
  std::string out;
  // 24 is the framing: 22 characters before the data and the two newlines that end the event.
  out.reserve(data.size() + 24);
  out.append("event: snapshot\ndata: ").append(data).append("\n\n");
  return out;
}

BuildWorker::BuildWorker() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping alone does not end the loop: jobs still queued are run first, so the destructor's
      // join waits for them.
      if (jobs_.empty()) return;  // stopping with nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Jobs run unlocked, so others can post meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  });
}

BuildWorker::~BuildWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BuildWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

std::shared_ptr<SnapshotPublisher> PublisherTable::get(const std::string& key, const Make& make) {
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    // Entries are weak: a publisher nobody holds any more fails to lock and is made anew.
    if (auto p = it->second.lock()) return p;
  }
  // Drop the entries of views nobody streams any more before adding one.
  std::erase_if(by_key_, [](const auto& kv) { return kv.second.expired(); });
  // Made under the lock, so two callers asking for one key at once get the same publisher.
  auto p = make(key);
  by_key_[key] = p;
  return p;
}

std::size_t PublisherTable::size() const {
  std::lock_guard lock(mu_);
  return by_key_.size();
}

SSESchedule::Due SSESchedule::take(SteadyTime now) {
  Due d;
  if (now >= next_heartbeat_) {
    d.heartbeat = true;
    next_heartbeat_ += timing_.heartbeat_every;
    // Missed beats are skipped, not caught up. With a period of 5 and a beat due at 10, taking it
    // at 12 sets 15, but taking it at 17 sets 22.
    if (next_heartbeat_ <= now) next_heartbeat_ = now + timing_.heartbeat_every;
  }
  if (now >= next_snapshot_) {
    d.snapshot = true;
    next_snapshot_ += timing_.snapshot_every;
    if (next_snapshot_ <= now) next_snapshot_ = now + timing_.snapshot_every;
  }
  return d;
}

void streamPublicSSE(Context& ctx, SnapshotPublisher& publisher, SSETiming timing) {
  ctx.set_header("Content-Type", "text/event-stream");
  ctx.set_header("Cache-Control", "no-cache");
  ctx.set_header("Connection", "keep-alive");
  ctx.set_header("X-Accel-Buffering", "no");
  ResponseStream& stream = ctx.stream();
  ctx.response().status = 200;

  using SteadyClock = std::chrono::steady_clock;
  SSESchedule schedule(SteadyClock::now(), timing);
  if (!stream.write(*publisher.current())) return;
  for (;;) {
    // Rounded up, so a remaining 0.4 ms waits 1 ms instead of spinning on zero.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(schedule.next() - SteadyClock::now());
    if (wait.count() > 0) {
      if (stream.wait(wait) != StreamWake::elapsed) return;
    }
    SSESchedule::Due due = schedule.take(SteadyClock::now());
    if (due.heartbeat && !stream.write(kSSEHeartbeat)) return;
    if (due.snapshot && !stream.write(*publisher.current())) return;
  }
}

}  // namespace corvanta::web
