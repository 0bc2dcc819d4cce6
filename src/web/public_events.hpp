#pragma once
// The public event streams. A view that open streams send is built at most once per tick by
// whichever stream asks first after the last build went stale, and published as an immutable,
// already framed snapshot event; every stream of that view sends the same bytes. So the cost
// of a thousand open streams is one build per view per tick plus the writes, and a build never
// runs once per client under the controller's and the runtimes' locks. Each stream keeps its
// own cadence: a snapshot at once, then one every 2 seconds from its own start, each built
// within the last tick, and a heartbeat comment every 20 seconds.
//
// Every build still has the view's side effects (the overview, activity and detail views
// record current streams in the last-heard store), so the last-heard lists fill as before
// while any stream is open.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "web/context.hpp"

namespace corvanta::web {

inline constexpr std::string_view kSSEHeartbeat = ": heartbeat\n\n";

// "event: snapshot\ndata: <view as one line of JSON>\n\n". The JSON encoder escapes line
// breaks inside strings and replaces invalid UTF-8, so the data is always one line.
std::string SnapshotEvent(const nlohmann::ordered_json& view);
// The same around a view already encoded by EncodeJSON.
std::string SnapshotEventOf(std::string_view encoded_view);

struct SSETiming {
  std::chrono::milliseconds snapshot_every{2000};
  std::chrono::milliseconds heartbeat_every{20000};
};

// One thread on which views are built. A build allocates and frees a great deal (a view of a
// thousand peers is copied out of the runtimes and encoded); done on whichever of a thousand
// stream or request threads asked first, those allocations would spread over every malloc
// arena of the process and keep its resident size growing. `run` hands the work over and waits
// for it; called from the worker itself (a build that needs another view) it runs in place.
class BuildWorker {
 public:
  BuildWorker();
  ~BuildWorker();
  BuildWorker(const BuildWorker&) = delete;
  BuildWorker& operator=(const BuildWorker&) = delete;

  template <class F>
  auto run(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (std::this_thread::get_id() == thread_.get_id()) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

 private:
  void post(std::function<void()> job);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// One view's published snapshot. `current` gives the snapshot built within the last
// `max_age`, building a new one when it is older (a max age of zero builds every time);
// concurrent callers of a stale snapshot wait for the one build instead of building their own.
// A published snapshot is never changed; readers may keep it as long as they like.
//
// `generation`, when given, is a number that grows whenever what the view shows was changed
// by an operator (an instance created, deleted, started, reconfigured, ...). A snapshot built
// before the number last grew is stale whatever its age, so a read that begins after such a
// change was answered sees it; between changes the snapshot is shared as before.
template <class T>
class Published {
 public:
  using Build = std::function<T()>;
  using Generation = std::function<std::uint64_t()>;

  // `worker`, when given, runs the builds.
  Published(Build build, std::chrono::nanoseconds max_age, const Clock& clock = Clock::real(),
            BuildWorker* worker = nullptr, Generation generation = nullptr)
      : build_(std::move(build)),
        max_age_(max_age),
        clock_(clock),
        worker_(worker),
        generation_(std::move(generation)) {}

  std::shared_ptr<const T> current() {
    {
      std::uint64_t generation = generation_now();
      std::lock_guard lock(mu_);
      if (auto s = fresh_locked(clock_.steady_now(), generation)) return s;
    }
    // With a worker, its one thread is what makes builds single: no lock is held while waiting
    // for it, so a build on the worker may itself ask for another view.
    if (worker_ != nullptr) return worker_->run([this] { return build_if_stale(); });
    std::lock_guard building(build_mu_);
    return build_if_stale();
  }

  // How many times the view was built (for tests and the benchmark).
  std::uint64_t builds() const {
    std::lock_guard lock(mu_);
    return builds_;
  }

 private:
  std::uint64_t generation_now() const { return generation_ ? generation_() : 0; }

  std::shared_ptr<const T> build_if_stale() {
    SteadyTime started = clock_.steady_now();
    // Read before the build: every change counted up to here is seen by the build.
    std::uint64_t generation = generation_now();
    {
      std::lock_guard lock(mu_);
      if (auto s = fresh_locked(started, generation)) return s;  // built while this caller waited
    }
    auto built = std::make_shared<const T>(build_());
    std::lock_guard lock(mu_);
    snapshot_ = built;
    built_at_ = started;  // its age counts from the start of the build: nothing older goes out
    built_generation_ = generation;
    ++builds_;
    return built;
  }

  std::shared_ptr<const T> fresh_locked(SteadyTime now, std::uint64_t generation) const {
    if (snapshot_ && now - built_at_ < max_age_ && built_generation_ >= generation) return snapshot_;
    return nullptr;
  }

  const Build build_;
  const std::chrono::nanoseconds max_age_;
  const Clock& clock_;
  BuildWorker* worker_;
  const Generation generation_;
  std::mutex build_mu_;    // one build at a time without a worker; taken before mu_
  mutable std::mutex mu_;  // guards the four below; a leaf
  std::shared_ptr<const T> snapshot_;
  SteadyTime built_at_{};
  std::uint64_t built_generation_ = 0;
  std::uint64_t builds_ = 0;
};

// The framed snapshot event of a stream's view.
using SnapshotPublisher = Published<std::string>;

// Publishers keyed by text (the instance streams: one per requested mode and name), kept while
// a stream holds one.
class PublisherTable {
 public:
  using Make = std::function<std::shared_ptr<SnapshotPublisher>(const std::string& key)>;
  std::shared_ptr<SnapshotPublisher> get(const std::string& key, const Make& make);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<SnapshotPublisher>> by_key_;
};

// When a stream's next snapshot and heartbeat are due, on its own clock from its start.
class SSESchedule {
 public:
  SSESchedule(SteadyTime start, SSETiming timing)
      : timing_(timing), next_snapshot_(start + timing.snapshot_every), next_heartbeat_(start + timing.heartbeat_every) {}

  struct Due {
    bool heartbeat = false;
    bool snapshot = false;
  };
  // What is due at `now`; each due item is moved to its next time. A stream that fell more
  // than a period behind (a slow write) starts its period again from `now` instead of sending
  // a burst to catch up.
  Due take(SteadyTime now);
  // The earliest time something is due.
  SteadyTime next() const { return std::min(next_snapshot_, next_heartbeat_); }

 private:
  SSETiming timing_;
  SteadyTime next_snapshot_;
  SteadyTime next_heartbeat_;
};

// Streams the snapshots of `publisher` on the request until the client leaves, a write fails
// (the server's per-write deadline ends a client that does not read) or the server shuts down.
// The first snapshot goes out at once.
void streamPublicSSE(Context& ctx, SnapshotPublisher& publisher, SSETiming timing);

}  // namespace corvanta::web
